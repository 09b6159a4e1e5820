// What both programs refuse before anything changes because another
// process holds a file: a flock(2) lock, an active swap file; the locks a
// run takes for itself on each filesystem; and exchange_blocking's cuts
// failing at each of its ftruncate calls.
#include "exchange_fixture.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// A flock(2) lock held by another process: the test itself.

struct flock_case {
    tested_program program;
    const char *locked;  // "a" or "b"
    int how;             // LOCK_EX or LOCK_SH
};

void PrintTo(const flock_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << c.locked << " held with " << (c.how == LOCK_EX ? "LOCK_EX" : "LOCK_SH");
}

class exchange_flock_held : public exchange_fixture, public ::testing::TestWithParam<flock_case> {};

TEST_P(exchange_flock_held, is_refused_before_anything_changes)
{
    const flock_case &c = GetParam();
    std::string a = random_bytes(3 * MiB + 11, 91);
    std::string b = random_bytes(MiB + 3, 92);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    int fd = open((dir / c.locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(flock(fd, c.how | LOCK_NB), 0) << strerror(errno);
    run_result r = exchange(c.program, {"a", "b"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + std::string(c.locked) + " is locked by another process\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(dir / "a") == a) << "a changed";
    EXPECT_TRUE(read_file(dir / "b") == b) << "b changed";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
    // Released, the same run exchanges them.
    expect_swap(c.program, a, b);
}

std::vector<flock_case> flock_cases()
{
    std::vector<flock_case> cases;
    for (const tested_program &program : both_programs)
        for (const char *locked : {"a", "b"})
            for (int how : {LOCK_EX, LOCK_SH})
                cases.push_back({program, locked, how});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_flock_held, ::testing::ValuesIn(flock_cases()),
                         [](const auto &info) {
                             const flock_case &c = info.param;
                             return c.program.name() + "_" + c.locked + (c.how == LOCK_EX ? "_exclusive" : "_shared");
                         });

// ---------------------------------------------------------------------------
// The run's own locks, on each filesystem: another process can take no
// lock of either kind on either file while it runs, and its own flock and
// fcntl locks do not refuse each other.

struct own_locks_case {
    tested_program program;
    fs_kind fs;
};

void PrintTo(const own_locks_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << fs_name(c.fs);
}

class exchange_own_locks : public exchange_fixture, public ::testing::TestWithParam<own_locks_case> {};

// What another process gets when it tries each kind of lock on path.
std::string locks_refused(const std::string &path)
{
    std::string refused;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "open: " + std::string(strerror(errno));
    for (int how : {LOCK_EX, LOCK_SH}) {
        if (flock(fd, how | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            refused += how == LOCK_EX ? "flock exclusive, " : "flock shared, ";
        flock(fd, LOCK_UN);
    }
    for (int type : {F_WRLCK, F_RDLCK}) {
        struct flock lock = {};
        lock.l_type = static_cast<short>(type);
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES))
            refused += type == F_WRLCK ? "fcntl write, " : "fcntl read, ";
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &lock);
    }
    close(fd);
    return refused;
}

TEST_P(exchange_own_locks, hold_off_every_lock_and_let_the_run_complete)
{
    const own_locks_case &c = GetParam();
    scratch_fs fs(dir);
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(3 * MiB + 11, 93);
    std::string b = random_bytes(MiB + 3, 94);
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    run_options options;
    options.cwd = fs.root();
    const std::string all = "flock exclusive, flock shared, fcntl write, fcntl read, ";
    std::string on_a, on_b;
    bool stopped = false;
    run_result r = run_stopped_before(
        {c.program, "a", "b"}, options, "change 1",
        [&] {
            on_a = locks_refused(fs / "a");
            on_b = locks_refused(fs / "b");
        },
        &stopped);
    ASSERT_TRUE(stopped) << "never stopped: " << r.err;
    EXPECT_EQ(on_a, all) << "a";
    EXPECT_EQ(on_b, all) << "b";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(fs / "a") == b) << "a does not hold b's former bytes";
    EXPECT_TRUE(read_file(fs / "b") == a) << "b does not hold a's former bytes";
    // Released with the run.
    EXPECT_EQ(locks_refused(fs / "a"), "");
    EXPECT_EQ(locks_refused(fs / "b"), "");
}

std::vector<own_locks_case> own_locks_cases()
{
    std::vector<own_locks_case> cases;
    for (const tested_program &program : both_programs)
        for (fs_kind fs : {fs_kind::DEFAULT, fs_kind::TMPFS, fs_kind::EXT4, fs_kind::XFS, fs_kind::BTRFS})
            cases.push_back({program, fs});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_own_locks, ::testing::ValuesIn(own_locks_cases()),
                         [](const auto &info) {
                             return info.param.program.name() + "_" + fs_name(info.param.fs) + "_";
                         });

// ---------------------------------------------------------------------------
// An active swap file, made and switched on here (root), under names that
// /proc/swaps writes escaped.

// Switched off however the test ends, before its directory goes.
class active_swap {
public:
    explicit active_swap(std::string path) : path_(std::move(path)) {}
    ~active_swap()
    {
        if (on_)
            swapoff(path_.c_str());
    }
    active_swap(const active_swap &) = delete;
    active_swap &operator=(const active_swap &) = delete;

    // Why it cannot be had here ("" once it is on).
    std::string make()
    {
        if (geteuid() != 0)
            return "swapon needs root";
        if (!have_program("mkswap"))
            return "mkswap is not installed";
        write_file(path_, std::string(16 * MiB, '\0'));
        if (chmod(path_.c_str(), 0600) != 0)
            return "chmod: " + std::string(strerror(errno));
        run_result r = run({"mkswap", path_});
        if (r.status != 0)
            return "mkswap failed: " + r.err;
        if (swapon(path_.c_str(), 0) != 0)
            return "swapon is refused here: " + std::string(strerror(errno));
        on_ = true;
        return "";
    }

    std::string off()
    {
        if (swapoff(path_.c_str()) != 0)
            return strerror(errno);
        on_ = false;
        return "";
    }

private:
    std::string path_;
    bool on_ = false;
};

struct swap_case {
    tested_program program;
    const char *name;  // of the swap file
    size_t other;      // the other file's size
    bool swap_first;   // named first
};

void PrintTo(const swap_case &c, std::ostream *os)
{
    *os << c.program.name() << ", a swap file named \"" << c.name << "\" and " << describe_size(c.other)
        << (c.swap_first ? ", the swap file first" : "");
}

class exchange_active_swap : public exchange_fixture, public ::testing::TestWithParam<swap_case> {};

TEST_P(exchange_active_swap, is_refused_before_anything_changes)
{
    const swap_case &c = GetParam();
    std::string name = c.name;
    active_swap swap(dir / name);
    if (std::string why = swap.make(); !why.empty())
        GTEST_SKIP() << why;
    std::string swap_bytes = read_file(dir / name);
    std::string other = random_bytes(c.other, 95);
    write_file(dir / "b", other);
    std::vector<std::string> args = c.swap_first ? std::vector<std::string>{name, "b"}
                                                 : std::vector<std::string>{"b", name};
    run_result r = exchange(c.program, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + name + " is in use as swap space\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(dir / "b") == other) << "b changed";
    EXPECT_TRUE(read_file(dir / name) == swap_bytes) << "the swap file changed";
    std::vector<std::string> names = {"b", name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(dir.path()), names);
    // Switched off, it is a file like any other.
    ASSERT_EQ(swap.off(), "");
    r = exchange(c.program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "b") == swap_bytes) << "b does not hold the swap file's bytes";
    EXPECT_TRUE(read_file(dir / name) == other) << "the swap file does not hold b's bytes";
}

std::vector<swap_case> swap_cases()
{
    std::vector<swap_case> cases;
    for (const tested_program &program : both_programs) {
        for (size_t other : {size_t{0}, size_t{6}, 20 * MiB + 5})
            for (bool swap_first : {false, true})
                cases.push_back({program, "sw", other, swap_first});
        cases.push_back({program, "swap file", 6, false});
        cases.push_back({program, "back\\slash\ttab", 6, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_active_swap, ::testing::ValuesIn(swap_cases()),
                         [](const auto &info) {
                             const swap_case &c = info.param;
                             return c.program.name() + "_" + gtest_case_name(c.name) + "_" +
                                    std::to_string(c.other) + (c.swap_first ? "_swap_first" : "");
                         });

// ---------------------------------------------------------------------------
// exchange_blocking's cuts, each ftruncate of a run failing in turn: the
// growth and the cut of the former shorter file come while the run can
// still be undone, so both files are put back; only the former longer
// file's cut comes after, and it leaves the pair exchanged but for that
// file's own tail, which truncate -s removes.

struct cut_case {
    size_t a;
    size_t b;
};

void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << describe_size(c.a) << " and " << describe_size(c.b);
}

class exchange_blocking_cuts : public exchange_fixture, public ::testing::TestWithParam<cut_case> {};

TEST_P(exchange_blocking_cuts, failing_at_each_ftruncate_leaves_what_the_page_says)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const cut_case &c = GetParam();
    std::string a = random_bytes(c.a, 96);
    std::string b = random_bytes(c.b, 97);
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {EXCHANGE_BLOCKING_BIN, "a", "b"};
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    std::vector<traced_call> calls = strace_calls(argv, {"ftruncate"}, "openat(AT_FDCWD, \"b\"", options);
    // Of unequal sizes: the growth, the shorter's cut, the longer's cut;
    // two of each for equal sizes.
    ASSERT_EQ(calls.size(), c.a == c.b ? (c.a == 0 ? 2u : 4u) : 3u);
    ASSERT_TRUE(read_file(dir / "a") == b && read_file(dir / "b") == a) << "the dry run did not exchange";
    for (const traced_call &call : calls) {
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        run_result r = run_with_fault(argv, "ftruncate", "EIO", std::to_string(call.number), options);
        std::string how = "failing " + call.line;
        EXPECT_EQ(r.status, 1) << how;
        EXPECT_EQ(r.err, "ERROR: truncate (5; Input/output error)\n") << how;
        std::string now_a = read_file(dir / "a");
        std::string now_b = read_file(dir / "b");
        bool last_cut = c.a != c.b && call.number == calls.back().number;
        if (!last_cut) {
            EXPECT_TRUE(now_a == a) << how << ": a is not as it was (" << now_a.size() << " bytes)";
            EXPECT_TRUE(now_b == b) << how << ": b is not as it was (" << now_b.size() << " bytes)";
        } else if (c.a > c.b) {
            EXPECT_TRUE(now_a == b + a.substr(b.size())) << how << ": a is " << now_a.size() << " bytes";
            EXPECT_TRUE(now_b == a) << how << ": b is " << now_b.size() << " bytes";
        } else {
            EXPECT_TRUE(now_b == a + b.substr(a.size())) << how << ": b is " << now_b.size() << " bytes";
            EXPECT_TRUE(now_a == b) << how << ": a is " << now_a.size() << " bytes";
        }
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"})) << how;
        if (last_cut) {
            // What the page says completes the exchange.
            std::string longer = c.a > c.b ? "a" : "b";
            ASSERT_EQ(run({"truncate", "-s", std::to_string(std::min(c.a, c.b)), dir / longer}).status, 0);
            EXPECT_TRUE(read_file(dir / "a") == b && read_file(dir / "b") == a) << how << ": not completed";
        }
    }
}

const cut_case cut_cases[] = {
    {3000000, 2000000}, {2000000, 3000000}, {MiB + 3, MiB + 3}, {0, 1000}, {1000, 0}, {0, 0}, {1, 2},
};

INSTANTIATE_TEST_SUITE_P(table, exchange_blocking_cuts, ::testing::ValuesIn(cut_cases), [](const auto &info) {
    return std::to_string(info.param.a) + "_" + std::to_string(info.param.b);
});

} // namespace
