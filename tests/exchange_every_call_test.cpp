// A fault at every call that may change a file: each program is stopped by
// the shim before its Kth such call (write, pwrite, ioctl, fallocate,
// ftruncate, copy_file_range), for K = 1 up to the last one it makes, and
// there receives SIGTERM, or another process appends a line to a file or
// cuts one short, lowers the program's file size limit, or fills the disk.
// Every run either exchanges the files or leaves them as they were; an
// appended line follows the bytes it was appended to; a cut is reported,
// and whatever the run held is put back.
#include "exchange_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

namespace {

struct call_layout {
    const char *name;
    sparse_layout a;
    sparse_layout b;
    off_t a_reserved_to = 0;  // a holds blocks past its end up to here (fallocate --keep-size)
    off_t free_left = -1;     // the filesystem filled but for this many bytes; -1: left as it is
    // Stopped at the first and last four calls and at every nth between
    // them (1: at every call), where the calls are many.
    int every = 1;
};

bool sampled(const call_layout &layout, size_t k, size_t calls)
{
    return layout.every <= 1 || k <= 4 || k + 4 > calls || k % static_cast<size_t>(layout.every) == 0;
}

// The first four are run on every filesystem below.
const call_layout call_layouts[] = {
    {"4MiB_with_a_hole_and_1MiB", {4 * MiB + 5, {{0, 256 * KiB}, {512 * KiB, 3 * MiB + 512 * KiB + 5}}},
     {MiB + 3, {{0, MiB + 3}}}},
    {"3MB_and_1000_bytes", {3000000, {{0, 3000000}}}, {1000, {{0, 1000}}}},
    {"1000_bytes_and_3MB", {1000, {{0, 1000}}}, {3000000, {{0, 3000000}}}},
    {"equal_sizes", {2 * MiB + 7, {{0, 2 * MiB + 7}}}, {2 * MiB + 7, {{0, 2 * MiB + 7}}}},
    {"100_bytes_preallocated_to_8MiB_and_8MiB", dense(100), dense(8 * MiB), static_cast<off_t>(8 * MiB)},
    // 26 MiB of tail against 8 MiB left free: refused whenever it comes.
    {"sparse_4MiB_and_30MiB_tail_past_the_free_space", every_other_block(4 * MiB), dense(30 * MiB), 0,
     static_cast<off_t>(8 * MiB)},
    {"1MiB_and_30MiB_every_4th_call_between_the_first_and_last_four", dense(MiB), dense(30 * MiB), 0, -1, 4},
};
constexpr size_t COMMON_LAYOUTS = 4;
constexpr size_t PREALLOCATED = 4, NO_ROOM_FOR_THE_TAIL = 5, LONG_TAIL = 6;

// Where the pair lies: both files on one filesystem, or a on one and b on
// another, where nothing can move between them but through the buffers.
struct placement {
    const char *name;  // "" for the temporary directory itself
    fs_kind a;
    fs_kind b;
};

const placement placements[] = {
    {"", fs_kind::DEFAULT, fs_kind::DEFAULT},
    {"on_tmpfs", fs_kind::TMPFS, fs_kind::TMPFS},
    {"on_ext4", fs_kind::EXT4, fs_kind::EXT4},
    {"on_ext4_without_extents", fs_kind::EXT4_BLOCK_MAPPED, fs_kind::EXT4_BLOCK_MAPPED},
    {"on_xfs", fs_kind::XFS, fs_kind::XFS},
    {"a_on_tmpfs_b_on_ext4", fs_kind::TMPFS, fs_kind::EXT4},
};
constexpr size_t IN_TEMP_DIR = 0, ON_TMPFS = 1, ON_EXT4 = 2, ON_BLOCK_MAPPED_EXT4 = 3, ON_XFS = 4, APART = 5;

// The layouts each placement runs: the common four wherever they can be
// made, a preallocation where fallocate can make one (a block-mapped ext4
// file cannot have one), the tail past the free space on a filesystem of
// its own to fill, the 30 MiB tail where it is quick.
std::vector<size_t> layouts_of(size_t place)
{
    std::vector<size_t> layouts;
    if (place != ON_EXT4)
        for (size_t layout = 0; layout < COMMON_LAYOUTS; ++layout)
            layouts.push_back(layout);
    if (place != ON_EXT4 && place != ON_BLOCK_MAPPED_EXT4)
        layouts.push_back(PREALLOCATED);
    if (place == ON_EXT4)
        layouts.push_back(NO_ROOM_FOR_THE_TAIL);
    if (place == IN_TEMP_DIR)
        layouts.push_back(LONG_TAIL);
    return layouts;
}

bool is_dense(const sparse_layout &layout)
{
    return layout.size == 0 || (layout.data.size() == 1 && layout.data[0].offset == 0 &&
                                layout.data[0].length == layout.size);
}

// A pair on its placement, with its names as the program is given them.
struct pair_case {
    tested_program program;
    size_t place;
    size_t layout;
};

std::string pair_case_name(const pair_case &c)
{
    std::string where = placements[c.place].name;
    return c.program.name() + "_" + (where.empty() ? "" : where + "_") + call_layouts[c.layout].name;
}

class pair_fixture : public exchange_fixture {
protected:
    std::unique_ptr<scratch_fs> fs_a, fs_b;
    run_options options;
    std::string name_a, name_b;  // as the program is given them
    std::string a, b;
    long a_blocks = 0, b_blocks = 0;
    unsigned long free_before = 0;
    std::string first_a, first_b;  // as make_layout first made them

    // The file made again as make_layout made it, from its content rather
    // than from the random generator, which takes longer than the run.
    static void remake_layout(const std::string &path, const sparse_layout &layout, const std::string &content)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(layout.size)), 0) << path;
        for (const data_range &range : layout.data)
            ASSERT_EQ(pwrite(fd, content.data() + range.offset, range.length, static_cast<off_t>(range.offset)),
                      static_cast<ssize_t>(range.length))
                << path;
        close(fd);
    }

    // Why the placement cannot be had here ("" when it is ready).
    std::string place(const pair_case &c)
    {
        const placement &where = placements[c.place];
        bool apart = where.a != where.b;
        fs_a = std::make_unique<scratch_fs>(dir, apart ? "a_fs" : "mnt");
        if (std::string why = fs_a->mount(where.a); !why.empty())
            return why;
        if (apart) {
            fs_b = std::make_unique<scratch_fs>(dir, "b_fs");
            if (std::string why = fs_b->mount(where.b); !why.empty())
                return why;
            options.cwd = dir.path();
            name_a = "a_fs/a";
            name_b = "b_fs/b";
        } else {
            options.cwd = fs_a->root();
            name_a = "a";
            name_b = "b";
        }
        return "";
    }

    const scratch_fs &fs_of_b() const { return fs_b ? *fs_b : *fs_a; }

    // The kept file of an exchange that did not finish, beside either
    // file; "" where there is none.
    std::string kept_file_left() const
    {
        for (const scratch_fs *fs : {fs_a.get(), fs_b.get()}) {
            if (fs == nullptr)
                continue;
            if (std::string name = kept_file_in(fs->root()); !name.empty())
                return *fs / name;
        }
        return "";
    }
    std::string path_a() const { return *fs_a / "a"; }
    std::string path_b() const { return fs_of_b() / "b"; }

    // XFS counts blocks it holds in reserve until a remount; the others
    // count what the files hold at once.
    void settle(const pair_case &c)
    {
        const placement &where = placements[c.place];
        if (where.a == fs_kind::XFS)
            fs_a->settle();
        if (fs_b && where.b == fs_kind::XFS)
            fs_b->settle();
        // Elsewhere each file is written back, so that its block count is
        // its blocks, not blocks writeback has still to settle.
        for (const std::string &path : {path_a(), path_b()}) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        }
    }

    // The pair made afresh, and the first time the disk filled as the
    // layout asks; their blocks and the free space as they then stand.
    void make_pair(const pair_case &c)
    {
        const call_layout &layout = call_layouts[c.layout];
        if (first_a.empty() && first_b.empty()) {
            first_a = make_layout(path_a(), layout.a, 901);
            first_b = make_layout(path_b(), layout.b, 951);
        } else {
            remake_layout(path_a(), layout.a, first_a);
            remake_layout(path_b(), layout.b, first_b);
        }
        a = first_a;
        b = first_b;
        if (layout.a_reserved_to != 0) {
            int fd = open(path_a().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, layout.a_reserved_to), 0) << strerror(errno);
            close(fd);
        }
        if (layout.free_left >= 0 && !exists(fs_of_b() / "filler"))
            fill_disk(fs_of_b().root(), layout.free_left);
        settle(c);
        a_blocks = blocks_of(path_a());
        b_blocks = blocks_of(path_b());
        free_before = free_blocks(fs_of_b().root());
        if (layout.a_reserved_to != 0) {
            ASSERT_GE(a_blocks, layout.a_reserved_to / 512) << "a holds no blocks past its end";
        }
    }

    // Both files hold what they are given, and nothing else is beside them.
    void expect_files(const pair_case &c, const std::string &now_a, const std::string &now_b,
                      const std::string &how)
    {
        EXPECT_TRUE(read_file(path_a()) == now_a) << how << ": a";
        EXPECT_TRUE(read_file(path_b()) == now_b) << how << ": b";
        bool filled = call_layouts[c.layout].free_left >= 0;
        if (fs_b) {
            EXPECT_EQ(names_in(fs_a->root()), (std::vector<std::string>{"a"})) << how;
            EXPECT_EQ(names_in(fs_b->root()), (std::vector<std::string>{"b"})) << how;
        } else if (filled) {
            EXPECT_EQ(names_in(fs_a->root()), (std::vector<std::string>{"a", "b", "filler"})) << how;
        } else {
            EXPECT_EQ(names_in(fs_a->root()), (std::vector<std::string>{"a", "b"})) << how;
        }
    }

    // After a run that put the files back: each file not changed by
    // another process holds the blocks it held (holes and preallocation
    // included; exchange_blocking writes holes out, so there only dense
    // files count), and a refused pair left the free space as it was.
    void expect_blocks_as_they_were(const pair_case &c, bool check_a, bool check_b, const std::string &how)
    {
        const call_layout &layout = call_layouts[c.layout];
        bool keeps_holes = std::string(c.program) != EXCHANGE_BLOCKING_BIN;
        settle(c);
        // XFS gives a file written again part-way a block map block or two
        // more than ext4's extent tree takes.
        long slack = placements[c.place].a == fs_kind::XFS ? 2 * METADATA_SLACK : METADATA_SLACK;
        if (check_a && (keeps_holes || is_dense(layout.a))) {
            EXPECT_NEAR(blocks_of(path_a()), a_blocks, slack) << how << ": a's blocks";
        }
        if (check_b && (keeps_holes || is_dense(layout.b))) {
            EXPECT_NEAR(blocks_of(path_b()), b_blocks, slack) << how << ": b's blocks";
        }
        if (layout.free_left >= 0 && check_a && check_b) {
            EXPECT_NEAR(static_cast<double>(free_blocks(fs_of_b().root())), static_cast<double>(free_before), 8)
                << how << ": free blocks of the filesystem";
        }
    }

    // A failed final cut leaves the kept file, while the lengths are not
    // yet right: the next run puts the pair back from it, past the cut
    // already made, says so, and leaves nothing beside the files.
    void expect_put_back_by_the_next_run(const pair_case &pair, const std::string &how)
    {
        std::string kept = kept_file_left();
        if (kept.empty())
            return;
        EXPECT_EQ(recorded_step(kept), "committed") << how;
        run_result again = run({pair.program, name_a, name_b}, options);
        EXPECT_EQ(again.status, 1) << how;
        EXPECT_TRUE(std::regex_match(again.err, std::regex("ERROR: an exchange of [a-z_/]+ and [a-z_/]+ did not "
                                                           "finish; [a-z_/]+ was put back from .*, so both "
                                                           "are as they were\n")))
            << how << "; the next run: " << again.err;
        expect_files(pair, a, b, how + "; the next run");
    }

    // The calls of a run as the shim counts them: those on the files,
    // that is on descriptors past the standard three.
    std::vector<traced_call> changing_calls(const std::vector<std::string> &argv)
    {
        std::vector<traced_call> calls;
        for (const traced_call &call : strace_calls(argv, {"write", "pwrite64", "ioctl", "fallocate", "ftruncate",
                                                           "copy_file_range"},
                                                    "openat(AT_FDCWD, \"" + name_b + "\"", options)) {
            if (std::strtol(call.line.c_str() + call.line.find('(') + 1, nullptr, 10) > 2)
                calls.push_back(call);
        }
        return calls;
    }
};

// The line a pair refused for want of room gets: the reservation's, or
// exchange's for its kept file.
const std::string no_room = "ERROR: fallocate (28; No space left on device)\n";

bool refused_for_room(const std::string &err)
{
    return err == no_room || is_room_refusal(err);
}

enum class fault { SIGTERM_SENT, APPEND_A, APPEND_B, CUT_A, CUT_B, FILE_SIZE_LIMIT, DISK_FILLED };

const char *fault_name(fault f)
{
    switch (f) {
    case fault::SIGTERM_SENT:
        return "SIGTERM";
    case fault::APPEND_A:
        return "line_appended_to_a";
    case fault::APPEND_B:
        return "line_appended_to_b";
    case fault::CUT_A:
        return "a_cut_short";
    case fault::CUT_B:
        return "b_cut_short";
    case fault::FILE_SIZE_LIMIT:
        return "file_size_limit_lowered";
    case fault::DISK_FILLED:
        return "disk_filled";
    }
    return "?";
}

struct call_case {
    pair_case pair;
    fault what;
};

void PrintTo(const call_case &c, std::ostream *os)
{
    std::string where = placements[c.pair.place].name;
    *os << c.pair.program.name() << ", " << (where.empty() ? "" : where + ", ") << call_layouts[c.pair.layout].name
        << ", " << fault_name(c.what) << " at every call";
}

class exchange_fault_at_every_call : public pair_fixture, public ::testing::TestWithParam<call_case> {
protected:
    void SetUp() override
    {
        if (std::string why = place(GetParam().pair); !why.empty())
            GTEST_SKIP() << why;
    }

    // One run stopped before call K with the case's fault made there;
    // false once the program no longer makes a Kth call.
    bool run_at_call(int k)
    {
        const call_case &c = GetParam();
        const pair_case &pair = c.pair;
        make_pair(pair);
        if (HasFatalFailure())
            return false;
        bool fits = call_layouts[pair.layout].free_left < 0;
        std::string program = pair.program;
        bool stopped = false;
        bool on_a = c.what == fault::APPEND_A || c.what == fault::CUT_A;
        std::string changed = on_a ? name_a : name_b;
        std::string changed_path = on_a ? path_a() : path_b();
        std::string &changed_content = on_a ? a : b;
        size_t cut_to = changed_content.size() / 2;
        bool cut_made = false;
        // Half the longer file, but no less than the shorter one: what the
        // shorter file must grow by meets it, while each file's own bytes
        // up to the shorter length can still be written back.
        rlim_t size_limit = std::max(std::max(a.size(), b.size()) / 2, std::min(a.size(), b.size()));
        bool filled_by_layout = call_layouts[pair.layout].free_left >= 0;
        run_result r = run_stopped_before(
            {program, name_a, name_b}, options, "change " + std::to_string(k),
            [&](pid_t pid) {
                switch (c.what) {
                case fault::SIGTERM_SENT:
                    break;
                case fault::FILE_SIZE_LIMIT: {
                    struct rlimit limit = {size_limit, size_limit};
                    EXPECT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0) << strerror(errno);
                    break;
                }
                case fault::DISK_FILLED:
                    // The layout's own filler is kept aside, to come back
                    // with the very blocks it held.
                    if (filled_by_layout) {
                        EXPECT_EQ(rename((fs_of_b() / "filler").c_str(), (fs_of_b() / "filler.kept").c_str()), 0);
                    }
                    fill_disk(fs_of_b().root());
                    break;
                case fault::APPEND_A:
                case fault::APPEND_B:
                    append_line(changed_path);
                    break;
                case fault::CUT_A:
                case fault::CUT_B:
                    struct stat st;
                    if (stat(changed_path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > cut_to) {
                        EXPECT_EQ(truncate(changed_path.c_str(), static_cast<off_t>(cut_to)), 0);
                        cut_made = true;
                    }
                    break;
                }
            },
            &stopped, c.what == fault::SIGTERM_SENT ? SIGTERM : 0);
        if (c.what == fault::DISK_FILLED && stopped) {
            // The other writer's file goes.
            unlink((fs_of_b() / "filler").c_str());
            if (filled_by_layout) {
                EXPECT_EQ(rename((fs_of_b() / "filler.kept").c_str(), (fs_of_b() / "filler").c_str()), 0);
            }
        }
        if (!stopped) {
            // The last call is behind: the run is an ordinary one.
            if (fits) {
                EXPECT_EQ(r.status, 0) << r.err;
                expect_files(pair, b, a, "unstopped run");
            } else {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_TRUE(refused_for_room(r.err)) << "unstopped run: " << r.err;
                expect_files(pair, a, b, "unstopped run");
                expect_blocks_as_they_were(pair, true, true, "unstopped run");
            }
            return false;
        }
        std::string how = "at call " + std::to_string(k) + ": " + r.err;
        std::string exchanged_a = b, exchanged_b = a;
        if (!fits && refused_for_room(r.err)) {
            // Refused for room before the fault was seen: whatever the
            // other process did stays, the rest is as it was.
            EXPECT_EQ(r.status, 1) << how;
            if (c.what == fault::APPEND_A || c.what == fault::APPEND_B)
                changed_content += appended_line;
            if (cut_made)
                changed_content = changed_content.substr(0, cut_to);
            expect_files(pair, a, b, how);
            bool cut = c.what == fault::CUT_A || c.what == fault::CUT_B;
            expect_blocks_as_they_were(pair, !(cut && on_a), !(cut && !on_a), how);
            return true;
        }
        switch (c.what) {
        case fault::SIGTERM_SENT:
            EXPECT_EQ(r.status, 128 + SIGTERM) << how;
            if (r.err == "ERROR: interrupted by SIGTERM; both files are as they were\n") {
                expect_files(pair, a, b, how);
                expect_blocks_as_they_were(pair, true, true, how);
            } else {
                EXPECT_TRUE(fits) << how;
                EXPECT_EQ(r.err, pair.program.name() + ": completed before SIGTERM took effect\n") << how;
                expect_files(pair, b, a, how);
            }
            break;
        case fault::APPEND_A:
        case fault::APPEND_B:
            if (r.status == 0) {
                EXPECT_TRUE(fits) << how;
                EXPECT_EQ(r.err, "") << how;
                (on_a ? exchanged_a : exchanged_b) += appended_line;
                expect_files(pair, exchanged_a, exchanged_b, how);
            } else {
                EXPECT_EQ(r.status, 1) << how;
                EXPECT_EQ(r.err, "ERROR: " + changed + " grew while being exchanged\n") << how;
                changed_content += appended_line;
                expect_files(pair, a, b, how);
                expect_blocks_as_they_were(pair, true, true, how);
            }
            break;
        case fault::CUT_A:
        case fault::CUT_B: {
            if (!cut_made)
                break;
            std::string &now = on_a ? exchanged_a : exchanged_b;
            if (r.status == 0) {
                // Only after the file's own final cut, which the cut then
                // only shortened further.
                EXPECT_TRUE(fits) << how;
                EXPECT_EQ(r.err, "") << how;
                now = now.substr(0, cut_to);
                expect_files(pair, exchanged_a, exchanged_b, how);
                break;
            }
            EXPECT_EQ(r.status, 1) << how;
            std::string first = "ERROR: " + changed + " shrank while being exchanged\n";
            if (r.err.compare(0, first.size(), first) != 0) {
                ADD_FAILURE() << how;
                break;
            }
            std::string second = r.err.substr(first.size());
            std::smatch lost;
            if (second.empty()) {
                // Nothing of its own lost: put back whole; or past the
                // commit point, exchanged with the cut file cut.
                if (fits && read_file(changed_path) == now.substr(0, cut_to)) {
                    now = now.substr(0, cut_to);
                    expect_files(pair, exchanged_a, exchanged_b, how);
                } else {
                    expect_files(pair, a, b, how);
                    expect_blocks_as_they_were(pair, true, true, how);
                }
            } else if (std::regex_match(second, lost,
                                        std::regex("ERROR: bytes ([0-9]+) to ([0-9]+) of " + changed +
                                                   " were cut off by another process and are lost\n"))) {
                EXPECT_EQ(std::stoul(lost[2]), changed_content.size() - 1) << how;
                changed_content = changed_content.substr(0, std::stoul(lost[1]));
                expect_files(pair, a, b, how);
                expect_blocks_as_they_were(pair, !on_a, on_a, how);
            } else {
                // The cut reached below what the run had written: nothing
                // is put back, and the line says where the files stand.
                // Through the kept file that never happens: what the uncut
                // file needs is in the kept file.
                EXPECT_NE(std::string(pair.program), EXCHANGE_BIN) << how << ": the uncut file lost bytes";
                EXPECT_TRUE(std::regex_match(
                    second, std::regex("ERROR: restoring failed too: " + changed +
                                       " shrank while being exchanged; .*\n")))
                    << how;
            }
            break;
        }
        case fault::FILE_SIZE_LIMIT:
            expect_completed_or_put_back(pair, r, k, std::regex("ERROR: [a-z_]+ \\(27; File too large\\)\n"), how);
            break;
        case fault::DISK_FILLED:
            expect_completed_or_put_back(pair, r, k,
                                         std::regex("ERROR: [a-z_]+ \\(28; No space left on device\\)\n"), how);
            break;
        }
        return true;
    }

    // A limit or a full disk met after the stop: the run completes, or
    // fails with the one line of the call that met it and puts both files
    // back; a failure of one of the final cuts, which come once the
    // exchange is complete, leaves the files exchanged but for their
    // lengths.
    void expect_completed_or_put_back(const pair_case &pair, const run_result &r, int k, const std::regex &line,
                                      const std::string &how)
    {
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << how;
            expect_files(pair, b, a, how);
            return;
        }
        EXPECT_EQ(r.status, 1) << how;
        // A disk filled before exchange looks for room for its kept file
        // is refused there, with nothing changed.
        EXPECT_TRUE(std::regex_match(r.err, line) || is_room_refusal(r.err)) << how;
        size_t calls = dry_run_calls.size();
        bool final_cut = static_cast<size_t>(k) + 1 >= calls && r.err.rfind("ERROR: truncate ", 0) == 0;
        if (final_cut) {
            std::string now_a = read_file(path_a()), now_b = read_file(path_b());
            EXPECT_TRUE(now_a.compare(0, b.size(), b) == 0 && now_b.compare(0, a.size(), a) == 0)
                << how << ": not exchanged before the cut";
            expect_put_back_by_the_next_run(pair, how);
        } else {
            expect_files(pair, a, b, how);
            expect_blocks_as_they_were(pair, true, true, how);
        }
    }

public:
    // The calls the dry run counted.
    std::vector<traced_call> dry_run_calls;
};

// Whether an append or a cut made just before the call can be told at
// all: a call that sets a file's length (ftruncate), and the punch of the
// blocks reserved past a file's end that comes just before one, act on a
// length measured a moment before, and nothing makes that look and the
// call one step against another process.
bool acts_on_a_measured_length(const std::vector<traced_call> &calls, size_t i)
{
    auto is_cut = [&](size_t j) { return j < calls.size() && calls[j].line.rfind("ftruncate(", 0) == 0; };
    const std::string &line = calls[i].line;
    return is_cut(i) || (line.find("FALLOC_FL_PUNCH_HOLE") != std::string::npos && is_cut(i + 1) &&
                         line.substr(0, line.find(',')) ==
                             "fallocate(" + calls[i + 1].line.substr(10, calls[i + 1].line.find(',') - 10));
}

TEST_P(exchange_fault_at_every_call, exchanges_or_puts_back)
{
    const call_case &c = GetParam();
    make_pair(c.pair);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<traced_call> &calls = dry_run_calls;
    calls = changing_calls({c.pair.program, name_a, name_b});
    // A pair refused for room makes a call or two before the refusal.
    size_t fewest = call_layouts[c.pair.layout].free_left < 0 ? 4 : 1;
    ASSERT_GE(calls.size(), fewest) << "too few calls change the files";
    // The limit and the full disk change no file; the run meets them at
    // its next call that needs them.
    bool changes_a_file = c.what != fault::SIGTERM_SENT && c.what != fault::FILE_SIZE_LIMIT &&
                          c.what != fault::DISK_FILLED;
    int k = 1;
    for (; !HasFatalFailure(); ++k) {
        if (changes_a_file && static_cast<size_t>(k) <= calls.size() &&
            acts_on_a_measured_length(calls, static_cast<size_t>(k) - 1))
            continue;
        if (!sampled(call_layouts[c.pair.layout], static_cast<size_t>(k), calls.size()))
            continue;
        if (!run_at_call(k))
            break;
    }
    EXPECT_EQ(static_cast<size_t>(k), calls.size() + 1) << "the shim and strace count the calls differently";
}

std::vector<pair_case> pair_cases()
{
    std::vector<pair_case> cases;
    for (size_t place = 0; place < std::size(placements); ++place)
        for (size_t layout : layouts_of(place))
            for (const tested_program &program : both_programs)
                cases.push_back({program, place, layout});
    return cases;
}

// Whether the placement has a filesystem of its own for b, to fill.
bool b_on_a_filesystem_to_fill(size_t place)
{
    fs_kind b = placements[place].b;
    return b == fs_kind::EXT4 || b == fs_kind::EXT4_BLOCK_MAPPED || b == fs_kind::XFS;
}

std::string call_case_name(const call_case &c)
{
    return pair_case_name(c.pair) + "_" + fault_name(c.what);
}

// Cases whose promise the placement itself takes away, as the manual
// pages say, left out of the table: a file's preallocation past its end,
// freed by a cut, cannot be reserved again past a file size limit lowered
// below it (tmpfs refuses such a fallocate) or once another writer has
// taken the blocks of a full disk (XFS); and on an ext4 without extents,
// which cannot reserve, the blocks an undo needs may be taken by another
// writer filling the disk, and the second line then says where the files
// stand.  Each was run and seen to end so.
const char *const beyond_the_placement[] = {
    "exchange_a_on_tmpfs_b_on_ext4_100_bytes_preallocated_to_8MiB_and_8MiB_file_size_limit_lowered",
    "exchange_blocking_a_on_tmpfs_b_on_ext4_100_bytes_preallocated_to_8MiB_and_8MiB_file_size_limit_lowered",
    "exchange_blocking_on_tmpfs_100_bytes_preallocated_to_8MiB_and_8MiB_file_size_limit_lowered",
    "exchange_on_ext4_without_extents_4MiB_with_a_hole_and_1MiB_disk_filled",
    "exchange_on_tmpfs_100_bytes_preallocated_to_8MiB_and_8MiB_file_size_limit_lowered",
    "exchange_on_xfs_100_bytes_preallocated_to_8MiB_and_8MiB_disk_filled",
};

std::vector<call_case> call_cases()
{
    std::vector<call_case> cases;
    auto add = [&](const call_case &c) {
        if (std::find(std::begin(beyond_the_placement), std::end(beyond_the_placement), call_case_name(c)) ==
            std::end(beyond_the_placement))
            cases.push_back(c);
    };
    for (const pair_case &pair : pair_cases()) {
        for (fault f : {fault::SIGTERM_SENT, fault::APPEND_A, fault::APPEND_B, fault::CUT_A, fault::CUT_B,
                        fault::FILE_SIZE_LIMIT})
            add({pair, f});
        if (b_on_a_filesystem_to_fill(pair.place))
            add({pair, fault::DISK_FILLED});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_fault_at_every_call, ::testing::ValuesIn(call_cases()),
                         [](const ::testing::TestParamInfo<call_case> &info) { return call_case_name(info.param); });

// The same calls failing, one at a time, with EIO or ENOSPC (strace's
// fault injection, aimed by each call's number in a dry run): the failed
// call's line and status 1, with both files as they were; or, for the
// final cuts, which come after the exchange is complete, the files
// exchanged but for their lengths, as the manual pages say.
struct failing_call_case {
    pair_case pair;
    const char *error;
};

void PrintTo(const failing_call_case &c, std::ostream *os)
{
    std::string where = placements[c.pair.place].name;
    *os << c.pair.program.name() << ", " << (where.empty() ? "" : where + ", ") << call_layouts[c.pair.layout].name
        << ", every call failing with " << c.error;
}

class exchange_failure_at_every_call : public pair_fixture,
                                       public ::testing::TestWithParam<failing_call_case> {
protected:
    void SetUp() override
    {
        if (!have_program("strace"))
            GTEST_SKIP() << "strace is not installed";
        if (std::string why = place(GetParam().pair); !why.empty())
            GTEST_SKIP() << why;
    }
};

// The name a report gives a failed call.
std::string reported_name(const std::string &syscall, const std::string &line)
{
    if (syscall == "pwrite64")
        return "write";
    if (syscall == "ftruncate")
        return "truncate";
    if (syscall == "ioctl")
        return line.find("FICLONE") != std::string::npos ? "clone" : "exchange_range";
    return syscall;
}

TEST_P(exchange_failure_at_every_call, fails_and_puts_back)
{
    const failing_call_case &c = GetParam();
    make_pair(c.pair);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> argv = {c.pair.program, name_a, name_b};
    std::vector<traced_call> calls = changing_calls(argv);
    size_t fewest = call_layouts[c.pair.layout].free_left < 0 ? 4 : 1;
    ASSERT_GE(calls.size(), fewest) << "too few calls change the files";
    std::string error_text = std::string(c.error) == "EIO" ? " (5; Input/output error)\n"
                                                           : " (28; No space left on device)\n";
    // exchange_blocking cuts the former shorter file while it can still
    // undo, and only the former longer file's cut, its last ftruncate,
    // comes after; exchange cuts both files after its commit point.
    bool blocking = c.pair.program.path == std::string(EXCHANGE_BLOCKING_BIN);
    size_t last_cut = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].syscall == "ftruncate")
            last_cut = i;
    bool equal_sizes = call_layouts[c.pair.layout].a.size == call_layouts[c.pair.layout].b.size;
    for (size_t i = 0; i < calls.size() && !HasFatalFailure(); ++i) {
        if (!sampled(call_layouts[c.pair.layout], i + 1, calls.size()))
            continue;
        const traced_call &call = calls[i];
        make_pair(c.pair);
        run_result r = run_with_fault(argv, call.syscall, c.error, std::to_string(call.number), options);
        std::string how = "failing " + call.line + ": " + r.err;
        bool final_cut = blocking ? i == last_cut && !equal_sizes
                                  : i + 2 >= calls.size() && call.syscall == "ftruncate";
        // A call that the program takes as "not here" goes another way.
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << how;
            EXPECT_TRUE(read_file(path_a()) == b && read_file(path_b()) == a) << how << ": not exchanged";
            continue;
        }
        EXPECT_EQ(r.status, 1) << how;
        // A pair refused for room may still be refused by the call that
        // fails for want of it, before the injected one.
        bool refused = call_layouts[c.pair.layout].free_left >= 0 && refused_for_room(r.err);
        if (!refused) {
            std::string name = reported_name(call.syscall, call.line);
            // The exchange-range call itself may have exchanged part of the
            // files before it failed, and the line says so; strace fails it
            // before the kernel sees it, so the files are as they were.
            std::string expected = "ERROR: " + name + error_text;
            if (name == "exchange_range")
                expected.insert(expected.size() - 1, "; " + name_a + " and " + name_b + " may be partly exchanged");
            EXPECT_EQ(r.err, expected) << how;
        }
        if (final_cut) {
            std::string now_a = read_file(path_a()), now_b = read_file(path_b());
            EXPECT_TRUE(now_a.compare(0, b.size(), b) == 0 && now_b.compare(0, a.size(), a) == 0)
                << how << ": not exchanged before the cut";
            expect_put_back_by_the_next_run(c.pair, how);
        } else {
            expect_files(c.pair, a, b, how);
            expect_blocks_as_they_were(c.pair, true, true, how);
        }
    }
}

// The common layouts in the temporary directory, and every other layout
// and placement.
std::vector<failing_call_case> failing_call_cases()
{
    std::vector<failing_call_case> cases;
    for (const pair_case &pair : pair_cases())
        if (pair.place == IN_TEMP_DIR || pair.place == APART || pair.layout >= COMMON_LAYOUTS)
            for (const char *error : {"EIO", "ENOSPC"})
                cases.push_back({pair, error});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_failure_at_every_call, ::testing::ValuesIn(failing_call_cases()),
                         [](const ::testing::TestParamInfo<failing_call_case> &info) {
                             return pair_case_name(info.param.pair) + "_" + info.param.error;
                         });

} // namespace
