// A full disk: the pair that does not fit is refused with both files as
// they were, whatever the layout.
#include "exchange_fixture.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <set>

namespace {

// A full disk: the pair that does not fit is refused with both files as
// they were; a little more room takes it.

class exchange_full_disk : public exchange_fixture,
                           public ::testing::TestWithParam<tested_program> {
protected:
    std::string mnt = dir / "mnt";
    bool mounted = false;

    bool mount_tmpfs(const std::string &size)
    {
        if (mounted)
            run({"umount", mnt});
        mounted = run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mnt}).status == 0;
        return mounted;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        if (mounted)
            run({"umount", mnt});
    }
};

TEST_P(exchange_full_disk, changes_nothing_when_the_pair_does_not_fit)
{
    // 3 MB and 100 bytes: the small file must grow by 3 MB before the big
    // one is cut, so 4 MiB is too small and 7 MiB enough.
    std::string big = random_bytes(3000000, 71), small = random_bytes(100, 72);
    std::string program = GetParam();
    for (bool big_first : {true, false}) {
        std::vector<std::string> args = {mnt + "/big", mnt + "/small"};
        if (!big_first)
            std::swap(args[0], args[1]);
        if (!mount_tmpfs("4m"))
            GTEST_SKIP() << "cannot mount a tmpfs here";
        write_file(mnt + "/big", big);
        write_file(mnt + "/small", small);
        run_result r = exchange(program, args);
        EXPECT_EQ(r.status, 1) << (big_first ? "big first" : "small first");
        // exchange refuses it for want of room for its kept file, before
        // it would reserve the tail.
        if (program == EXCHANGE_BIN)
            EXPECT_TRUE(is_room_refusal(r.err)) << r.err;
        else
            EXPECT_EQ(r.err, "ERROR: fallocate (28; No space left on device)\n");
        EXPECT_TRUE(read_file(mnt + "/big") == big) << "big changed";
        EXPECT_TRUE(read_file(mnt + "/small") == small) << "small changed";
        EXPECT_EQ(list_dir(mnt), (std::vector<std::string>{"big", "small"}));

        ASSERT_TRUE(mount_tmpfs("7m"));
        write_file(mnt + "/big", big);
        write_file(mnt + "/small", small);
        r = exchange(program, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(mnt + "/big") == small) << "not exchanged";
        EXPECT_TRUE(read_file(mnt + "/small") == big) << "not exchanged";
    }
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_full_disk, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// A full disk, by layout: whatever the two files' layout, a run either
// completes exactly or refuses with the reservation's line, leaving both
// files, their blocks and the filesystem's free space as they were.

struct full_disk_case {
    tested_program program;
    fs_kind fs;
    size_t layout;  // in full_disk_layouts()
    bool reversed;  // the second file named first
};

void PrintTo(const full_disk_case &c, std::ostream *os)
{
    *os << c.program.name() << " on a full " << fs_name(c.fs) << ", "
        << full_disk_layouts(MiB)[c.layout].name << (c.reversed ? ", second file first" : "");
}

class exchange_on_a_full_disk : public exchange_fixture,
                                public ::testing::TestWithParam<full_disk_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_on_a_full_disk, completes_or_changes_nothing)
{
    const full_disk_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    const full_disk_layout layout = full_disk_layouts(c.fs == fs_kind::XFS ? 40 * MiB : 20 * MiB)[c.layout];
    std::string a = make_layout(fs / "a", layout.first, 501);
    std::string b = make_layout(fs / "b", layout.second, 601);
    if (layout.fill)
        fill_disk(fs.root());
    else
        write_file(fs / "filler", "");
    fs.settle();
    long a_blocks = blocks_of(fs / "a"), b_blocks = blocks_of(fs / "b");
    unsigned long free_before = free_blocks(fs.root());
    std::vector<std::string> argv = {c.program, "a", "b"};
    if (c.reversed)
        std::swap(argv[1], argv[2]);
    run_options options;
    options.cwd = fs.root();
    run_result r = run(argv, options);
    fs.settle();
    if (!expect_exchanged_or_refused_for_space(r, fs, a, b)) {
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, METADATA_SLACK) << "a's blocks";
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK) << "b's blocks";
        EXPECT_NEAR(static_cast<double>(free_blocks(fs.root())), static_cast<double>(free_before), 8)
            << "free blocks of the filesystem";
    }
    EXPECT_EQ(names_in(fs.root()), (std::vector<std::string>{"a", "b", "filler"}));
}

// A disk with room for the long file's tail but not for a copy of the
// short file beside it: exchange keeps the short file a window of whole
// MiB at a time and exchanges the pair; where not even one MiB fits beside
// the tail, it refuses before anything changes and says how much room it
// found, where exchange_blocking, which promises nothing after a crash,
// may still exchange in place.
struct half_full_case {
    fs_kind fs;
    size_t spare;  // free past the tail
    bool windows;  // exchange takes windows; else it refuses
};

void PrintTo(const half_full_case &c, std::ostream *os)
{
    *os << fs_name(c.fs) << ", " << c.spare / KiB << " KiB spare";
}

class exchange_on_a_half_full_disk : public exchange_fixture, public ::testing::TestWithParam<half_full_case> {
protected:
    scratch_fs fs{dir};
};

size_t free_bytes_of(const std::string &path)
{
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0)
        return 0;
    return static_cast<size_t>(st.f_bavail) * st.f_frsize;
}

// The pair of a disk with room for the longer file's tail and not for a
// copy of the shorter one: a is b's length and a tail, b 4 MiB + 77 bytes,
// on fs left with the tail's room and `spare` more.
constexpr size_t tight_short = 4 * MiB + 77, tight_tail = 8 * MiB;

void make_tight_pair(scratch_fs &fs, const std::string &a, const std::string &b, size_t spare)
{
    unlink((fs / "filler").c_str());
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    fs.settle();
    fill_disk(fs.root(), static_cast<off_t>(tight_tail + spare));
}

TEST_P(exchange_on_a_half_full_disk, exchanges_by_windows_or_refuses)
{
    const half_full_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(tight_short + tight_tail, 71), b = random_bytes(tight_short, 72);
    make_tight_pair(fs, a, b, c.spare);
    fs.settle();
    const size_t free_now = free_bytes_of(fs.root());
    ASSERT_GT(free_now, tight_tail + c.spare / 2) << "no room for the tail: the case cannot be made";
    ASSERT_LT(free_now, tight_tail + tight_short) << "room for a copy too: the case cannot be made";
    run_options options;
    options.cwd = fs.root();
    run_result r = run({EXCHANGE_BIN, "a", "b"}, options);
    EXPECT_EQ(names_in(fs.root()), (std::vector<std::string>{"a", "b", "filler"}));
    if (c.windows) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(fs / "a") == b) << "a does not hold b's former bytes";
        EXPECT_TRUE(read_file(fs / "b") == a) << "b does not hold a's former bytes";
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_room_refusal(r.err)) << r.err;
    EXPECT_NE(r.err.find(", " + std::to_string(free_now) + " free\n"), std::string::npos)
        << "the free bytes reported are not the filesystem's " << free_now << ": " << r.err;
    EXPECT_TRUE(read_file(fs / "a") == a) << "a changed";
    EXPECT_TRUE(read_file(fs / "b") == b) << "b changed";
    // In place only the tail needs room, and what its block map and the
    // filesystem's own reserves take: exchanged, or refused with nothing
    // changed.
    r = run({EXCHANGE_BLOCKING_BIN, "a", "b"}, options);
    expect_exchanged_or_refused_for_space(r, fs, a, b);
}

// A run on such a disk, by windows, stopped part-way: a signal or a failed
// call in a later window turns the windows done back, last first, and
// leaves both files as they were; a kill leaves the kept file, and the
// next run puts the pair back from it, from any window.
struct stopped_windows_case {
    const char *name;
    const char *syscall;
    const char *action;  // for strace's -e inject=
    double at;           // where among the run's calls of syscall: 0, first; 1, last
    const char *err;
    const char *next_err;  // the next run's report; null where nothing is left
    int status;
    bool onwards = false;  // the call fails from there on: in the undo too
};

void PrintTo(const stopped_windows_case &c, std::ostream *os)
{
    *os << c.name;
}

class exchange_by_windows_stopped : public exchange_fixture,
                                    public ::testing::TestWithParam<stopped_windows_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_by_windows_stopped, leaves_the_pair_as_it_was_now_or_after_the_next_run)
{
    const stopped_windows_case &c = GetParam();
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    if (std::string why = fs.mount(fs_kind::EXT4); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(tight_short + tight_tail, 73), b = random_bytes(tight_short, 74);
    auto make_pair = [&] { make_tight_pair(fs, a, b, 2 * MiB + MiB / 2); };
    run_options options;
    options.cwd = fs.root();
    std::vector<std::string> argv = {EXCHANGE_BIN, "a", "b"};
    make_pair();
    std::vector<traced_call> calls = strace_calls(argv, {c.syscall}, "openat(AT_FDCWD, \"b\"", options);
    ASSERT_GE(calls.size(), 8u) << "too few " << c.syscall << " calls for a run by windows";
    auto at = static_cast<size_t>(c.at * static_cast<double>(calls.size() - 1));
    make_pair();
    run_result r = run_with_injection(argv, c.syscall, c.action,
                                      std::to_string(calls[at].number) + (c.onwards ? "+" : ""), options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    if (c.next_err != nullptr) {
        run_result next = run(argv, options);
        EXPECT_EQ(next.status, 1);
        EXPECT_TRUE(std::regex_match(next.err, std::regex(c.next_err))) << next.err;
    }
    EXPECT_TRUE(read_file(fs / "a") == a) << "a";
    EXPECT_TRUE(read_file(fs / "b") == b) << "b";
    EXPECT_EQ(names_in(fs.root()), (std::vector<std::string>{"a", "b", "filler"}));
}

const char *const kept_and_put_back =
    "ERROR: an exchange of b and a did not finish; b was put back from b\\.exchange-original-[0-9]+, so both are "
    "as they were\n";

const stopped_windows_case stopped_windows_cases[] = {
    {"sigterm_in_a_later_window", "fsync", "signal=SIGTERM", 0.6,
     "ERROR: interrupted by SIGTERM; both files are as they were\n", nullptr, 128 + SIGTERM},
    {"copy_fails_in_a_later_window", "copy_file_range", "error=EIO", 0.7,
     "ERROR: copy_file_range \\(5; Input/output error\\)\n", nullptr, 1},
    {"killed_in_the_first_window", "fsync", "signal=KILL", 0.1, "", kept_and_put_back, 128 + SIGKILL},
    {"killed_in_a_later_window", "fsync", "signal=KILL", 0.6, "", kept_and_put_back, 128 + SIGKILL},
    // The undo's copies fail too: the kept file is left, its record says
    // where the run stood, and the next run puts the pair back from it.
    {"copies_fail_from_a_later_window_on", "copy_file_range", "error=EIO", 0.7,
     "ERROR: copy_file_range \\(5; Input/output error\\)\n"
     "ERROR: restoring failed too: copy_file_range \\(5; Input/output error\\); bytes 0 to [0-9]+ of a and b may "
     "hold each other's data; a was [0-9]+ bytes long, b [0-9]+; b\\.exchange-original-[0-9]+ records how far the "
     "exchange got\n",
     kept_and_put_back, 1, true},
};

INSTANTIATE_TEST_SUITE_P(cases, exchange_by_windows_stopped, ::testing::ValuesIn(stopped_windows_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Such a run killed in a later window, and the next run, which undoes it
// from the kept file, killed before each of its own calls in turn: the
// kept file is still there, its record says how far that undo got (a
// window being turned back, before or after its commit), and the run after
// puts the pair back from it.
class exchange_by_windows_undo_killed : public exchange_fixture, public ::testing::TestWithParam<const char *> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_by_windows_undo_killed, at_every_call_is_put_back_by_the_run_after)
{
    if (std::string why = fs.mount(fs_kind::EXT4); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(tight_short + tight_tail, 77), b = random_bytes(tight_short, 78);
    run_options options;
    options.cwd = fs.root();
    const std::vector<std::string> argv = {EXCHANGE_BIN, "a", "b"};
    auto kill_it = [](pid_t pid) { kill(pid, SIGKILL); };
    std::set<std::string> steps_seen;
    int k = 1;
    for (;; ++k) {
        make_tight_pair(fs, a, b, 2 * MiB + MiB / 2);
        bool stopped = false;
        run_result first = run_stopped_before(argv, options, GetParam(), kill_it, &stopped);
        ASSERT_TRUE(stopped) << "the first run was never stopped: " << first.err;
        ASSERT_FALSE(kept_file_in(fs.root()).empty()) << "the first run left no kept file";
        std::string how = "the undo killed before change " + std::to_string(k);
        run_result undo = run_stopped_before(argv, options, "change " + std::to_string(k), kill_it, &stopped);
        if (!stopped) {
            EXPECT_EQ(undo.status, 1) << undo.err;
            EXPECT_TRUE(read_file(fs / "a") == a && read_file(fs / "b") == b) << "the undo that was not killed";
            break;
        }
        ASSERT_EQ(undo.status, 128 + SIGKILL) << how << ": " << undo.err;
        std::string kept = kept_file_in(fs.root());
        if (kept.empty()) {
            EXPECT_TRUE(read_file(fs / "a") == a && read_file(fs / "b") == b) << how << ": nothing kept";
            continue;
        }
        std::vector<std::string> words = record_words(fs / kept);
        ASSERT_EQ(words.size(), 12u) << how;
        steps_seen.insert(words[8] + " " + words[9]);
        run_result after = run(argv, options);
        EXPECT_EQ(after.status, 1) << how;
        EXPECT_TRUE(std::regex_match(after.err, std::regex(kept_and_put_back))) << how << ": " << after.err;
        EXPECT_TRUE(read_file(fs / "a") == a) << how << ": a";
        EXPECT_TRUE(read_file(fs / "b") == b) << how << ": b";
        EXPECT_EQ(names_in(fs.root()), (std::vector<std::string>{"a", "b", "filler"})) << how;
    }
    // The states that the table is for were all reached.
    EXPECT_TRUE(steps_seen.count("committed back") && steps_seen.count("kept back"))
        << "the undo never stopped in a window turned back, before and after its commit";
}

INSTANTIATE_TEST_SUITE_P(cases, exchange_by_windows_undo_killed, ::testing::Values("fsync 12", "fsync 16"),
                         [](const auto &info) { return "first_killed_before_" + gtest_case_name(info.param); });

// A line appended to either file while such a run is stopped before one
// of its syncs, in the first window or a later one: reported, and the
// windows turned back keep the line after the file's own bytes.
struct windows_append_case {
    const char *file;
    const char *stop_before;
};

void PrintTo(const windows_append_case &c, std::ostream *os)
{
    *os << c.file << " appended before " << c.stop_before;
}

class exchange_by_windows_appended : public exchange_fixture,
                                     public ::testing::TestWithParam<windows_append_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_by_windows_appended, is_reported_and_the_line_kept)
{
    const windows_append_case &c = GetParam();
    if (std::string why = fs.mount(fs_kind::EXT4); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(tight_short + tight_tail, 75), b = random_bytes(tight_short, 76);
    make_tight_pair(fs, a, b, 2 * MiB + MiB / 2);
    run_options options;
    options.cwd = fs.root();
    bool stopped = false;
    std::string file = c.file;
    run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, c.stop_before,
                                      [&] { append_line(fs / file); }, &stopped);
    ASSERT_TRUE(stopped) << "never stopped: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + file + " grew while being exchanged\n");
    EXPECT_TRUE(read_file(fs / "a") == (file == "a" ? a + appended_line : a)) << "a";
    EXPECT_TRUE(read_file(fs / "b") == (file == "b" ? b + appended_line : b)) << "b";
    EXPECT_EQ(names_in(fs.root()), (std::vector<std::string>{"a", "b", "filler"}));
}

INSTANTIATE_TEST_SUITE_P(cases, exchange_by_windows_appended,
                         ::testing::Values(windows_append_case{"a", "fsync 4"}, windows_append_case{"b", "fsync 4"},
                                           windows_append_case{"a", "fsync 12"},
                                           windows_append_case{"b", "fsync 12"}),
                         [](const auto &info) {
                             return std::string(info.param.file) + "_before_" +
                                    gtest_case_name(info.param.stop_before);
                         });

std::vector<half_full_case> half_full_cases()
{
    std::vector<half_full_case> cases;
    for (fs_kind fs : {fs_kind::EXT4, fs_kind::EXT4_BLOCK_MAPPED, fs_kind::XFS_WITHOUT_REFLINK, fs_kind::TMPFS})
        for (auto [spare, windows] : {std::pair{2 * MiB + MiB / 2, true}, {MiB / 2, false}})
            cases.push_back({fs, spare, windows});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(filesystems, exchange_on_a_half_full_disk, ::testing::ValuesIn(half_full_cases()),
                         [](const ::testing::TestParamInfo<half_full_case> &info) {
                             return std::string(fs_name(info.param.fs)) + (info.param.windows ? "_windows" : "_refused");
                         });

std::vector<full_disk_case> full_disk_cases()
{
    std::vector<full_disk_case> cases;
    for (const tested_program &program : both_programs)
        for (fs_kind fs : {fs_kind::EXT4, fs_kind::TMPFS, fs_kind::XFS})
            for (size_t layout = 0; layout < full_disk_layouts(MiB).size(); ++layout)
                for (bool reversed : {false, true})
                    cases.push_back({program, fs, layout, reversed});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_on_a_full_disk, ::testing::ValuesIn(full_disk_cases()),
                         [](const ::testing::TestParamInfo<full_disk_case> &info) {
                             const full_disk_case &c = info.param;
                             return c.program.name() + "_" + fs_name(c.fs) + "_" +
                                    full_disk_layouts(MiB)[c.layout].name +
                                    (c.reversed ? "_second_first" : "");
                         });

} // namespace
