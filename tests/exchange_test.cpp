// exchange_blocking and exchange as their users meet them: every case runs
// against both programs, and every file is checked afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

const tested_program both_programs[] = {{EXCHANGE_BLOCKING_BIN}, {EXCHANGE_BIN}};

class exchange_fixture {
protected:
    temp_dir dir;

    run_result exchange(const std::string &program, const std::vector<std::string> &args,
                        run_options options = {})
    {
        options.cwd = dir.path();
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, options);
    }

    // Runs the program on a and b holding the given contents and expects
    // the contents swapped, lengths included, silently and with status 0.
    void expect_swap(const std::string &program, const std::string &a, const std::string &b)
    {
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        run_result r = exchange(program, {"a", "b"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        std::string now_a = read_file(dir / "a");
        std::string now_b = read_file(dir / "b");
        EXPECT_EQ(now_a.size(), b.size());
        EXPECT_EQ(now_b.size(), a.size());
        EXPECT_TRUE(now_a == b) << "a does not hold b's former bytes";
        EXPECT_TRUE(now_b == a) << "b does not hold a's former bytes";
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
    }
};

// ---------------------------------------------------------------------------
// The size table: each pair in both orders, against both programs.

struct size_pair {
    size_t first;
    size_t second;
};

void PrintTo(const std::tuple<tested_program, size_pair, bool> &param, std::ostream *os)
{
    const auto &[program, sizes, reversed] = param;
    size_t first = reversed ? sizes.second : sizes.first;
    size_t second = reversed ? sizes.first : sizes.second;
    *os << program.name() << ", " << describe_size(first) << " and " << describe_size(second);
}

const size_pair size_pairs[] = {
    {0, 0},
    {0, 100},
    {1, 1},
    {3 * MiB, 3 * MiB},
    {5 * MiB / 2, 100},
    {MiB, MiB + 1},
    {5 * MiB + 12345, 3 * MiB + 777},
    // The per-chunk step's paths: one shared chunk and a long one-sided tail,
    // sizes ending on chunk boundaries, chunk counts 1 and 2.
    {256 * KiB, 5 * MiB + 3},
    {2 * MiB, 4 * MiB},
    {MiB, 0},
    {MiB + 1, 0},
    {MiB, 1},
};

class exchange_sizes
    : public exchange_fixture,
      public ::testing::TestWithParam<std::tuple<tested_program, size_pair, bool>> {};

TEST_P(exchange_sizes, contents_and_lengths_are_swapped)
{
    const auto &[program, sizes, reversed] = GetParam();
    size_t first = reversed ? sizes.second : sizes.first;
    size_t second = reversed ? sizes.first : sizes.second;
    expect_swap(program, random_bytes(first, static_cast<unsigned>(first * 3 + 1)),
                random_bytes(second, static_cast<unsigned>(second * 7 + 2)));
}

std::string size_case_name(
    const ::testing::TestParamInfo<std::tuple<tested_program, size_pair, bool>> &info)
{
    const auto &[program, sizes, reversed] = info.param;
    size_t first = reversed ? sizes.second : sizes.first;
    size_t second = reversed ? sizes.first : sizes.second;
    return program.name() + "_" + std::to_string(first) + "_" + std::to_string(second) +
           (reversed ? "_reversed" : "");
}

INSTANTIATE_TEST_SUITE_P(table, exchange_sizes,
                         ::testing::Combine(::testing::ValuesIn(both_programs),
                                            ::testing::ValuesIn(size_pairs), ::testing::Bool()),
                         size_case_name);

// ---------------------------------------------------------------------------
// Behaviour and failures, against both programs.

class exchange_program : public exchange_fixture, public ::testing::TestWithParam<tested_program> {
protected:
    run_result exchange(const std::vector<std::string> &args, const run_options &options = {})
    {
        return exchange_fixture::exchange(GetParam(), args, options);
    }

    std::string a_content = random_bytes(3 * MiB + 5, 21);
    std::string b_content = random_bytes(100, 22);

    void write_pair()
    {
        write_file(dir / "a", a_content);
        write_file(dir / "b", b_content);
    }

    void expect_pair_untouched()
    {
        EXPECT_TRUE(read_file(dir / "a") == a_content) << "a changed";
        EXPECT_TRUE(read_file(dir / "b") == b_content) << "b changed";
    }
};

TEST_P(exchange_program, same_file_named_twice_is_unchanged)
{
    write_pair();
    run_result r = exchange({"a", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_pair_untouched();
}

TEST_P(exchange_program, two_hard_links_to_one_file_are_unchanged)
{
    write_pair();
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "a2").c_str()), 0);
    run_result r = exchange({"a", "a2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_pair_untouched();
}

TEST_P(exchange_program, fewer_than_two_arguments)
{
    write_pair();
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"a"}}) {
        run_result r = exchange(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: Program przyjmuje 2 argumenty\n");
    }
    expect_pair_untouched();
}

TEST_P(exchange_program, missing_first_file_and_the_second_is_never_opened)
{
    write_pair();
    run_result r = exchange({"missing", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: open (2; No such file or directory)\n");
    expect_pair_untouched();
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed, so the opens cannot be seen";
    run_options options;
    options.cwd = dir.path();
    EXPECT_EQ(strace_call_number({GetParam(), "missing", "b"}, "openat", "\"missing\"", "\"b\"",
                                 options),
              0)
        << "the second file was opened";
}

TEST_P(exchange_program, missing_second_file)
{
    write_pair();
    run_result r = exchange({"a", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: open (2; No such file or directory)\n");
    expect_pair_untouched();
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST_P(exchange_program, directory_cannot_be_opened_read_write)
{
    write_pair();
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"a", "d"}, {"d", "a"}}) {
        run_result r = exchange(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: open (21; Is a directory)\n");
    }
    expect_pair_untouched();
}

TEST_P(exchange_program, file_that_may_not_be_written)
{
    write_pair();
    ASSERT_EQ(chmod((dir / "b").c_str(), 0444), 0);
    run_options options;
    std::string program = GetParam();
    std::optional<copies_for_others> copies;
    if (geteuid() == 0) {
        // root may write anything: run as nobody, who may read both files.
        copies.emplace(std::vector<std::string>{program});
        if (!copies->unavailable().empty())
            GTEST_SKIP() << copies->unavailable();
        if (std::string why = unreachable_by_others(dir.path()); !why.empty())
            GTEST_SKIP() << why;
        program = copies->of(program);
        options.uid = 65534;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "a").c_str(), 0666), 0);
    }
    run_result r = exchange_fixture::exchange(program, {"a", "b"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: open (13; Permission denied)\n");
    expect_pair_untouched();
}

// A device or a FIFO would swallow the content (or block) and the regular
// file would then be cut to the other's length: both are refused up front.
TEST_P(exchange_program, non_regular_file_is_refused_before_anything_changes)
{
    write_pair();
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const refusal cases[] = {
        {{"a", "/dev/null"}, "ERROR: /dev/null is not a regular file\n"},
        {{"/dev/null", "a"}, "ERROR: /dev/null is not a regular file\n"},
        {{"b", "fifo"}, "ERROR: fifo is not a regular file\n"},
        {{"fifo", "b"}, "ERROR: fifo is not a regular file\n"},
    };
    for (const refusal &c : cases) {
        run_result r = exchange(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.err);
        expect_pair_untouched();
    }
}

// Started with a standard descriptor closed, the program would open a file
// under that number and write its error report into the user's data.
TEST_P(exchange_program, closed_standard_descriptors_never_receive_output)
{
    for (const closed_fds_case &c : closed_fds_cases) {
        write_pair();
        run_options options;
        options.closed_fds = c.fds;
        run_result r = exchange({"a", "b"}, options);
        EXPECT_EQ(r.status, 0) << c.shell << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.shell;
        EXPECT_TRUE(read_file(dir / "a") == b_content) << c.shell << ": a not exchanged";
        EXPECT_TRUE(read_file(dir / "b") == a_content) << c.shell << ": b not exchanged";

        write_pair();
        r = exchange({"a", "missing"}, options);
        EXPECT_EQ(r.status, 1) << c.shell;
        if (c.fds.back() != 2) {
            EXPECT_EQ(r.err, "ERROR: open (2; No such file or directory)\n") << c.shell;
        }
        expect_pair_untouched();
    }
}

// The report names the failed call's error even when writing the report
// itself fails first (here its opening "ERROR: ").
TEST_P(exchange_program, report_keeps_the_failed_calls_errno)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_pair();
    run_options options;
    options.cwd = dir.path();
    run_result r = run_with_fault({GetParam(), "missing", "b"}, "write", "EIO", "1", options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open (2; No such file or directory)\n");
    expect_pair_untouched();
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_program, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// Failing system calls, made to fail with strace.

struct fault_case {
    tested_program program;
    const char *syscall;
    const char *needle;   // the call to fail, seen after both files are open
    const char *error;
    const char *err;
    // The call fails before either file's bytes have changed: both must
    // be left as they were.
    bool untouched = false;
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    std::string needle = c.needle;
    size_t open = needle.find('{');
    std::string file = needle.substr(open + 1, needle.find('}') - open - 1);
    *os << c.program.name() << ", " << c.syscall << " of " << file << " failing with "
        << c.error;
}

class exchange_faults : public exchange_fixture, public ::testing::TestWithParam<fault_case> {};

TEST_P(exchange_faults, failing_call_gives_its_error_line)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const fault_case &c = GetParam();
    // 3 MiB + 5 against 100 bytes: a shared chunk, then a one-sided tail.
    std::string a = random_bytes(3 * MiB + 5, 31), b = random_bytes(100, 32);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {c.program, "a", "b"};
    int call = strace_call_number(argv, c.syscall, "openat(AT_FDCWD, \"b\"", c.needle, options);
    ASSERT_GT(call, 0) << "no " << c.needle << " call in the run";
    // The counting run exchanged the files: put them back.
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    run_result r = run_with_fault(argv, c.syscall, c.error, std::to_string(call), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    if (c.untouched) {
        EXPECT_TRUE(read_file(dir / "a") == a) << "a changed";
        EXPECT_TRUE(read_file(dir / "b") == b) << "b changed";
    }
}

const fault_case fault_cases[] = {
    {EXCHANGE_BLOCKING_BIN, "lseek", "lseek({a}", "ESPIPE", "ERROR: lseek (29; Illegal seek)\n", true},
    {EXCHANGE_BLOCKING_BIN, "lseek", "lseek({b}", "EINVAL", "ERROR: lseek (22; Invalid argument)\n",
     true},
    {EXCHANGE_BLOCKING_BIN, "read", "read({a}", "EIO", "ERROR: read (5; Input/output error)\n", true},
    {EXCHANGE_BLOCKING_BIN, "read", "read({b}", "EIO", "ERROR: read (5; Input/output error)\n", true},
    {EXCHANGE_BLOCKING_BIN, "write", "write({b}", "ENOSPC",
     "ERROR: write (28; No space left on device)\n", true},
    {EXCHANGE_BLOCKING_BIN, "write", "write({a}", "EDQUOT", "ERROR: write (122; Disk quota exceeded)\n"},
    {EXCHANGE_BLOCKING_BIN, "fallocate", "fallocate({a}", "ENOSPC",
     "ERROR: fallocate (28; No space left on device)\n", true},
    {EXCHANGE_BLOCKING_BIN, "fallocate", "fallocate({b}", "EDQUOT",
     "ERROR: fallocate (122; Disk quota exceeded)\n", true},
    {EXCHANGE_BLOCKING_BIN, "ftruncate", "ftruncate({a}", "EIO",
     "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, "ftruncate", "ftruncate({b}", "EPERM",
     "ERROR: truncate (1; Operation not permitted)\n"},
    {EXCHANGE_BLOCKING_BIN, "close", "close({a}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, "close", "close({b}", "EINTR", "ERROR: close (4; Interrupted system call)\n"},
    {EXCHANGE_BLOCKING_BIN, "newfstatat", "newfstatat({b}", "EIO", "ERROR: fstat (5; Input/output error)\n",
     true},
    {EXCHANGE_BIN, "pread64", "pread64({a}", "EIO", "ERROR: read (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "pread64", "pread64({b}", "EIO", "ERROR: read (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "pwrite64", "pwrite64({b}", "ENOSPC", "ERROR: write (28; No space left on device)\n"},
    {EXCHANGE_BIN, "pwrite64", "pwrite64({a}", "ENOSPC", "ERROR: write (28; No space left on device)\n"},
    {EXCHANGE_BIN, "copy_file_range", "copy_file_range({a}", "EIO",
     "ERROR: copy_file_range (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "copy_file_range", "copy_file_range({a}", "ENOSPC",
     "ERROR: copy_file_range (28; No space left on device)\n", true},
    {EXCHANGE_BIN, "fallocate", "fallocate({b}", "ENOSPC",
     "ERROR: fallocate (28; No space left on device)\n", true},
    {EXCHANGE_BIN, "fallocate", "fallocate({b}", "EDQUOT", "ERROR: fallocate (122; Disk quota exceeded)\n",
     true},
    {EXCHANGE_BIN, "ftruncate", "ftruncate({a}", "EIO", "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BIN, "ftruncate", "ftruncate({b}", "EIO", "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BIN, "close", "close({a}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BIN, "close", "close({b}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BIN, "newfstatat", "newfstatat({a}", "EIO", "ERROR: fstat (5; Input/output error)\n", true},
};

std::string fault_case_name(const ::testing::TestParamInfo<fault_case> &info)
{
    std::string name = info.param.program.name() + "_" + info.param.needle + "_" +
                       info.param.error;
    std::string clean;
    for (char ch : name)
        if (isalnum(static_cast<unsigned char>(ch)) || ch == '_')
            clean += ch;
    name = clean;
    return name;
}

INSTANTIATE_TEST_SUITE_P(calls, exchange_faults, ::testing::ValuesIn(fault_cases),
                         fault_case_name);

// ---------------------------------------------------------------------------
// exchange's in-kernel copy of one-sided chunks and its buffered fallback.

class exchange_copy_path : public exchange_fixture, public ::testing::Test {};

TEST_F(exchange_copy_path, falls_back_to_buffered_copy_where_the_kernel_cannot)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(256 * KiB, 41), b = random_bytes(5 * MiB + 3, 42);
    run_options options;
    options.cwd = dir.path();
    // Every call failing, and only the first (the step must not try the
    // kernel again for the later chunks, nor leave them out).
    for (const char *error : {"EXDEV", "ENOSYS", "EOPNOTSUPP", "EINVAL"}) {
        for (const char *when : {"1+", "1"}) {
            write_file(dir / "a", a);
            write_file(dir / "b", b);
            run_result r = run_with_fault({EXCHANGE_BIN, "a", "b"}, "copy_file_range", error, when,
                                          options);
            EXPECT_EQ(r.status, 0) << error << " " << when << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(dir / "a") == b) << error << " " << when;
            EXPECT_TRUE(read_file(dir / "b") == a) << error << " " << when;
        }
    }
}

TEST_F(exchange_copy_path, across_filesystems)
{
    struct stat here, shm;
    if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second filesystem at /dev/shm";
    std::string other = "/dev/shm/exchange-test." + std::to_string(getpid());
    std::string a = random_bytes(100, 51), b = random_bytes(3 * MiB + 9, 52);
    write_file(dir / "a", a);
    write_file(other, b);
    run_result r = exchange(EXCHANGE_BIN, {"a", other});
    std::string now_a = read_file(dir / "a"), now_other = read_file(other);
    unlink(other.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(now_a == b);
    EXPECT_TRUE(now_other == a);
}

// Logical block -> physical block, from `filefrag -v`.
std::map<long, long> block_map(const std::string &path)
{
    run({"sync"});
    run_result r = run({"filefrag", "-v", "-b4096", path});
    std::map<long, long> blocks;
    std::istringstream lines(r.out);
    std::string line;
    std::regex extent(R"(^\s*\d+:\s+(\d+)\.\.\s*(\d+):\s+(\d+)\.\.\s*(\d+):)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, extent))
            continue;
        long logical = std::stol(m[1]), last = std::stol(m[2]), physical = std::stol(m[3]);
        for (long b = logical; b <= last; ++b)
            blocks[b] = physical + (b - logical);
    }
    return blocks;
}

// Blocks [first, last) of `after` that are the very blocks `before` had there.
long same_blocks(const std::map<long, long> &before, const std::map<long, long> &after, long first,
                 long last)
{
    long same = 0;
    for (long b = first; b < last; ++b) {
        auto was = before.find(b), now = after.find(b);
        same += was != before.end() && now != after.end() && was->second == now->second;
    }
    return same;
}

// A fresh XFS with reflink on a loop device, mounted for each test.
class exchange_on_xfs : public exchange_fixture, public ::testing::Test {
protected:
    std::string mnt = dir / "mnt";
    bool mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting an XFS image needs root";
        if (!have_program("mkfs.xfs") || !have_program("filefrag"))
            GTEST_SKIP() << "mkfs.xfs (xfsprogs) or filefrag (e2fsprogs) is not installed";
        std::string image = dir / "xfs.img";
        ASSERT_EQ(run({"truncate", "-s", "512M", image}).status, 0);
        run_result mkfs = run({"mkfs.xfs", "-q", "-m", "reflink=1", image});
        ASSERT_EQ(mkfs.status, 0) << mkfs.err;
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        run_result mount = run({"mount", "-o", "loop", image, mnt});
        if (mount.status != 0)
            GTEST_SKIP() << "cannot mount a loop device here: " << mount.err;
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted)
            run({"umount", mnt});
    }

    std::string path(const std::string &name) const { return mnt + "/" + name; }

    // A file's blocks, freed when the exchange cuts it, could be handed to
    // a copy written out after that and pass for shared: a reflinked twin
    // (name.keep) holds them.
    void keep_blocks(const std::string &name)
    {
        ASSERT_EQ(run({"cp", "--reflink=always", path(name), path(name + ".keep")}).status, 0);
    }
};

TEST_F(exchange_on_xfs, tail_moves_as_shared_extents)
{
    std::string big = random_bytes(64 * MiB, 61), small = random_bytes(1024, 62);
    write_file(path("big"), big);
    write_file(path("small"), small);
    keep_blocks("big");
    std::map<long, long> before = block_map(path("big"));
    run_result r = exchange(EXCHANGE_BIN, {path("big"), path("small")});
    std::map<long, long> after = block_map(path("small"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(path("big")) == small && read_file(path("small")) == big)
        << "contents not exchanged";
    // The first block, which the small file partly held, went through the
    // buffers; every block after it must be the very block the big file had.
    constexpr long blocks = 64 * MiB / 4096;
    ASSERT_EQ(before.size(), size_t(blocks));
    EXPECT_EQ(same_blocks(before, after, 1, blocks), blocks - 1) << "tail blocks were copied, not shared";
}

// The bytes both files hold are exchanged as extents: each file ends up
// with the other's former physical blocks, but for a last partial block.
TEST_F(exchange_on_xfs, shared_bytes_are_exchanged_by_cloning)
{
    struct pair {
        size_t first;
        size_t second;
    };
    for (const pair &p : {pair{8 * MiB, 8 * MiB}, pair{5 * MiB + 3000, 3 * MiB + 777},
                          pair{3 * MiB + 777, 5 * MiB + 3000}, pair{2 * MiB + 100, 2 * MiB + 100}}) {
        std::string a = random_bytes(p.first, 63), b = random_bytes(p.second, 64);
        write_file(path("a"), a);
        write_file(path("b"), b);
        keep_blocks("a");
        keep_blocks("b");
        std::map<long, long> a_before = block_map(path("a")), b_before = block_map(path("b"));
        run_result r = exchange(EXCHANGE_BIN, {path("a"), path("b")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(path("a")) == b) << p.first << " " << p.second << ": a";
        EXPECT_TRUE(read_file(path("b")) == a) << p.first << " " << p.second << ": b";
        long whole = static_cast<long>(std::min(p.first, p.second) / 4096);
        EXPECT_EQ(same_blocks(b_before, block_map(path("a")), 0, whole), whole)
            << p.first << " " << p.second << ": a does not hold b's former blocks";
        EXPECT_EQ(same_blocks(a_before, block_map(path("b")), 0, whole), whole)
            << p.first << " " << p.second << ": b does not hold a's former blocks";
    }
}

// Each of the three clones refused in turn, and the file that keeps the
// shorter file's content refused: the run puts back what the clones did,
// falls back to the buffers, and the exchange is still exact.
TEST_F(exchange_on_xfs, cloning_refused_falls_back_to_the_buffers)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(5 * MiB + 3000, 65), b = random_bytes(3 * MiB + 777, 66);
    run_options options;
    options.cwd = mnt;
    std::vector<std::string> argv = {EXCHANGE_BIN, "a", "b"};
    write_file(path("a"), a);
    write_file(path("b"), b);
    int first_clone = strace_call_number(argv, "ioctl", "exchange-original", "FICLONERANGE", options);
    ASSERT_GT(first_clone, 0) << "no clone was tried";
    write_file(path("a"), a);
    write_file(path("b"), b);
    int temp_open = strace_call_number(argv, "openat", "\"b\"", "exchange-original", options);
    ASSERT_GT(temp_open, 0) << "no temporary file was opened";

    struct refusal {
        std::string syscall;
        std::string error;
        int call;
    };
    std::vector<refusal> cases;
    for (const char *error : {"EOPNOTSUPP", "EXDEV", "EINVAL", "EPERM", "ETXTBSY"})
        for (int step = 0; step < 3; ++step)
            cases.push_back({"ioctl", error, first_clone + step});
    cases.push_back({"openat", "EOPNOTSUPP", temp_open});
    cases.push_back({"openat", "EISDIR", temp_open});
    for (const refusal &c : cases) {
        write_file(path("a"), a);
        write_file(path("b"), b);
        run_result r = run_with_fault(argv, c.syscall, c.error, std::to_string(c.call), options);
        std::string what = c.syscall + " " + std::to_string(c.call) + " " + c.error;
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(read_file(path("a")) == b) << what << ": a";
        EXPECT_TRUE(read_file(path("b")) == a) << what << ": b";
        EXPECT_EQ(list_dir(mnt), (std::vector<std::string>{"a", "b"})) << what;
    }
}

// A sandbox refuses calls it does not know with EPERM: the tail then goes
// through the buffers, as where the kernel cannot copy.
TEST_F(exchange_copy_path, copy_refused_by_a_sandbox_goes_through_the_buffers)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(256 * KiB, 43), b = random_bytes(5 * MiB + 3, 44);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    run_options options;
    options.cwd = dir.path();
    run_result r = run_with_fault({EXCHANGE_BIN, "a", "b"}, "copy_file_range", "EPERM", "1+", options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "a") == b);
    EXPECT_TRUE(read_file(dir / "b") == a);
}

// ---------------------------------------------------------------------------
// Holes stay holes: exchange moves data and punches holes, so afterwards
// each file takes about the blocks the other took before.

struct data_range {
    size_t offset;
    size_t length;
};

struct sparse_layout {
    size_t size;
    std::vector<data_range> data;
};

struct sparse_case {
    const char *name;
    sparse_layout first;
    sparse_layout second;
};

// A file of the layout's size whose data ranges hold random bytes; returns
// its content.
std::string make_layout(const std::string &path, const sparse_layout &layout, unsigned seed)
{
    std::string content(layout.size, '\0');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(layout.size)) != 0)
        throw std::runtime_error("cannot make " + path);
    for (const data_range &range : layout.data) {
        std::string bytes = random_bytes(range.length, seed++);
        content.replace(range.offset, range.length, bytes);
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.offset)) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + path);
    }
    close(fd);
    return content;
}

long blocks_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return static_cast<long>(st.st_blocks);
}

const sparse_case sparse_cases[] = {
    {"sparse tail", {10 * MiB, {{0, MiB}, {6 * MiB, 8 * KiB}}}, {300 * KiB, {{0, 300 * KiB}}}},
    {"hole inside a shared chunk",
     {3 * MiB, {{0, MiB + 64 * KiB}, {MiB + 512 * KiB, 3 * MiB / 2}}},
     {3 * MiB + 5, {{0, 3 * MiB + 5}}}},
    {"holes inside a shared chunk on both sides",
     {2 * MiB, {{0, 100 * KiB}, {400 * KiB, 200 * KiB}, {MiB, MiB}}},
     {2 * MiB, {{0, 300 * KiB}, {700 * KiB, 1300 * KiB}}}},
    {"hole at the start", {2 * MiB + 512 * KiB, {{2 * MiB, 512 * KiB}}}, {MiB + 5, {{0, MiB + 5}}}},
    {"all hole", {5 * MiB, {}}, {2 * MiB + 77, {{0, 2 * MiB + 77}}}},
    {"data ending on chunk boundaries", {3 * MiB, {{0, MiB}, {2 * MiB, MiB}}},
     {2 * MiB, {{MiB, MiB}}}},
    {"one-sided tail with holes and no shared data",
     {4 * MiB, {{MiB, 4 * KiB}, {3 * MiB, 4 * KiB}}}, {0, {}}},
};

using sparse_param = std::tuple<sparse_case, bool>;

void PrintTo(const sparse_param &param, std::ostream *os)
{
    const auto &[c, reversed] = param;
    *os << c.name << (reversed ? ", second file first" : "");
}

class exchange_sparse : public exchange_fixture, public ::testing::TestWithParam<sparse_param> {
protected:
    std::string a, b;
    long a_blocks = 0, b_blocks = 0;

    void make_pair()
    {
        const auto &[c, reversed] = GetParam();
        a = make_layout(dir / "a", reversed ? c.second : c.first, 101);
        b = make_layout(dir / "b", reversed ? c.first : c.second, 201);
        a_blocks = blocks_of(dir / "a");
        b_blocks = blocks_of(dir / "b");
    }

    void expect_exchanged(const run_result &r, const std::string &how)
    {
        EXPECT_EQ(r.status, 0) << how << ": " << r.err;
        EXPECT_EQ(r.err, "") << how;
        EXPECT_TRUE(read_file(dir / "a") == b) << how << ": a does not hold b's former bytes";
        EXPECT_TRUE(read_file(dir / "b") == a) << how << ": b does not hold a's former bytes";
    }
};

TEST_P(exchange_sparse, bytes_exact_and_blocks_follow_the_data)
{
    make_layout(dir / "probe", {4 * MiB, {}}, 1);
    if (blocks_of(dir / "probe") >= 64)
        GTEST_SKIP() << "this filesystem stores holes as data";
    unlink((dir / "probe").c_str());
    make_pair();
    run_result r = exchange(EXCHANGE_BIN, {"a", "b"});
    expect_exchanged(r, "exchange");
    // Within a few blocks: a partial block at a file's end, extent metadata.
    constexpr long slack = 64;
    EXPECT_LE(std::labs(blocks_of(dir / "a") - b_blocks), slack)
        << "a now takes " << blocks_of(dir / "a") << " blocks, b took " << b_blocks;
    EXPECT_LE(std::labs(blocks_of(dir / "b") - a_blocks), slack)
        << "b now takes " << blocks_of(dir / "b") << " blocks, a took " << a_blocks;
}

// Where the filesystem cannot tell holes (SEEK_DATA refused) or cannot
// reserve or punch (fallocate refused), every byte is still exact.
TEST_P(exchange_sparse, bytes_exact_where_holes_cannot_be_found_or_punched)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    run_options options;
    options.cwd = dir.path();
    for (const char *syscall : {"lseek", "fallocate"}) {
        make_pair();
        expect_exchanged(run_with_fault({EXCHANGE_BIN, "a", "b"}, syscall, "EOPNOTSUPP", "1+", options),
                         std::string(syscall) + " refused");
    }
    make_pair();
    expect_exchanged(exchange(EXCHANGE_BLOCKING_BIN, {"a", "b"}), "exchange_blocking");
}

INSTANTIATE_TEST_SUITE_P(layouts, exchange_sparse,
                         ::testing::Combine(::testing::ValuesIn(sparse_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<sparse_param> &info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char &ch : name)
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + (std::get<1>(info.param) ? "_reversed" : "");
                         });

// ---------------------------------------------------------------------------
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
// All or nothing: a signal or a failure part-way leaves both files as they
// were, bytes, lengths and blocks, on each kind of filesystem.

enum class fs_kind { DEFAULT, TMPFS, EXT4, XFS };

const char *fs_name(fs_kind fs)
{
    switch (fs) {
    case fs_kind::DEFAULT:
        return "default";
    case fs_kind::TMPFS:
        return "tmpfs";
    case fs_kind::EXT4:
        return "ext4";
    case fs_kind::XFS:
        return "xfs";
    }
    return "?";
}

// The directory the pair is made in: the temporary directory itself, or a
// filesystem of the kind mounted under it for the test.
class scratch_fs {
public:
    explicit scratch_fs(const temp_dir &dir) : dir_(dir), root_(dir.path()) {}
    ~scratch_fs()
    {
        if (mounted_)
            run({"umount", root_});
    }
    scratch_fs(const scratch_fs &) = delete;
    scratch_fs &operator=(const scratch_fs &) = delete;

    // Why the kind cannot be had here ("" when it is mounted).
    std::string mount(fs_kind fs)
    {
        if (fs == fs_kind::DEFAULT)
            return "";
        if (geteuid() != 0)
            return "mounting a filesystem needs root";
        root_ = dir_ / "mnt";
        if (mkdir(root_.c_str(), 0755) != 0)
            return "cannot make the mount point";
        run_result r;
        if (fs == fs_kind::TMPFS) {
            r = run({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", root_});
        } else if (fs == fs_kind::EXT4) {
            // No blocks reserved for root, so that root meets a full disk
            // where an ordinary user would.
            if (!have_program("mkfs.ext4"))
                return "mkfs.ext4 (e2fsprogs) is not installed";
            std::string image = dir_ / "ext4.img";
            if (run({"truncate", "-s", "64M", image}).status != 0 ||
                run({"mkfs.ext4", "-q", "-m", "0", image}).status != 0)
                return "cannot make an ext4 image";
            r = run({"mount", "-o", "loop", image, root_});
            image_ = image;
        } else {
            if (!have_program("mkfs.xfs"))
                return "mkfs.xfs (xfsprogs) is not installed";
            std::string image = dir_ / "xfs.img";
            if (run({"truncate", "-s", "320M", image}).status != 0 ||
                run({"mkfs.xfs", "-q", "-m", "reflink=1", image}).status != 0)
                return "cannot make an XFS image";
            r = run({"mount", "-o", "loop", image, root_});
            image_ = image;
        }
        if (r.status != 0)
            return "cannot mount a " + std::string(fs_name(fs)) + " here: " + r.err;
        mounted_ = true;
        return "";
    }

    // Blocks counted as they will stay: XFS counts the blocks it holds in
    // reserve for a copy-on-write (a write to a shared block takes a whole
    // 128 KiB extent of them) until the inode leaves memory, which a
    // remount makes happen now.
    void settle()
    {
        if (image_.empty()) {
            run({"sync"});
            return;
        }
        run({"umount", root_});
        mounted_ = run({"mount", "-o", "loop", image_, root_}).status == 0;
    }

    const std::string &root() const { return root_; }
    std::string operator/(const std::string &name) const { return root_ + "/" + name; }

private:
    const temp_dir &dir_;
    std::string root_;
    std::string image_;
    bool mounted_ = false;
};

// a: 4 MiB + 123 with holes inside the shared chunks, for exchange, which
// keeps holes (exchange_blocking writes them out, so there it is dense);
// b: 2 MiB + 5, dense.  Shared chunks, then a one-sided tail.
const sparse_layout restore_layout_a = {
    4 * MiB + 123, {{0, 512 * KiB}, {768 * KiB, 320 * KiB}, {1792 * KiB, 2304 * KiB + 123}}};
const sparse_layout restore_layout_dense_a = {4 * MiB + 123, {{0, 4 * MiB + 123}}};
const sparse_layout restore_layout_b = {2 * MiB + 5, {{0, 2 * MiB + 5}}};

// 512-byte blocks that a restored file may hold beyond its former count:
// two 4 KiB blocks of extent tree, which ext4 keeps once a file's extents
// have outgrown its inode, depending on when writeback ran.  A reservation
// left past the end, or holes written out, is far more.
constexpr long METADATA_SLACK = 16;

class restore_fixture : public exchange_fixture {
protected:
    scratch_fs fs{dir};
    std::string a, b;
    long a_blocks = 0, b_blocks = 0;

    void make_pair(const std::string &program)
    {
        bool keeps_holes = program == EXCHANGE_BIN;
        a = make_layout(fs / "a", keeps_holes ? restore_layout_a : restore_layout_dense_a, 301);
        b = make_layout(fs / "b", restore_layout_b, 401);
        fs.settle();
        a_blocks = blocks_of(fs / "a");
        b_blocks = blocks_of(fs / "b");
    }

    run_options in_fs() const
    {
        run_options options;
        options.cwd = fs.root();
        return options;
    }

    // Both files byte for byte and block for block as make_pair left them,
    // and nothing else beside them.
    void expect_as_they_were(const std::string &how)
    {
        fs.settle();
        EXPECT_TRUE(read_file(fs / "a") == a) << how << ": a changed";
        EXPECT_TRUE(read_file(fs / "b") == b) << how << ": b changed";
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, METADATA_SLACK) << how << ": a's blocks";
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK) << how << ": b's blocks";
        std::vector<std::string> names = list_dir(fs.root());
        names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << how;
    }
};

// strace's number (what its when= counts, from the process start) of the
// last call of `syscall` among calls[0, end); 0 if there is none.
int last_number_before(const std::vector<traced_call> &calls, size_t end, const std::string &syscall)
{
    int number = 0;
    for (size_t i = 0; i < end; ++i)
        if (calls[i].syscall == syscall)
            number = calls[i].number;
    return number;
}

struct interruption_case {
    tested_program program;
    fs_kind fs;
    const char *signal;
    int signo;
};

void PrintTo(const interruption_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << fs_name(c.fs) << " receiving " << c.signal;
}

class exchange_interrupted : public restore_fixture,
                             public ::testing::TestWithParam<interruption_case> {};

// The signal comes with the first, a middle and the last of the calls that
// change the files (strace delivers it as the call is made).
TEST_P(exchange_interrupted, puts_both_files_back_and_dies_of_the_signal)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const interruption_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> argv = {c.program, "a", "b"};
    make_pair(c.program);
    std::vector<traced_call> calls = strace_calls(
        argv, {"write", "pwrite64", "copy_file_range", "ioctl", "fallocate"}, "openat(AT_FDCWD, \"b\"",
        in_fs());
    ASSERT_GE(calls.size(), 3u) << "too few calls change the files";
    std::string line = "ERROR: interrupted by " + std::string(c.signal) + "; both files are as they were\n";
    for (size_t at : {size_t{0}, calls.size() / 2, calls.size() - 1}) {
        make_pair(c.program);
        const traced_call &call = calls[at];
        run_result r = run_with_injection(argv, call.syscall, "signal=" + std::string(c.signal),
                                          std::to_string(call.number), in_fs());
        std::string how = "signalled at " + call.line;
        EXPECT_EQ(r.status, 128 + c.signo) << how << ": " << r.err;
        EXPECT_EQ(r.err, line) << how;
        expect_as_they_were(how);
    }
}

std::vector<interruption_case> interruption_cases()
{
    std::vector<interruption_case> cases;
    for (const tested_program &program : both_programs)
        for (fs_kind fs : {fs_kind::DEFAULT, fs_kind::TMPFS, fs_kind::XFS})
            for (auto [name, signo] : {std::pair{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}})
                cases.push_back({program, fs, name, signo});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_interrupted, ::testing::ValuesIn(interruption_cases()),
                         [](const ::testing::TestParamInfo<interruption_case> &info) {
                             return info.param.program.name() + "_" + fs_name(info.param.fs) +
                                    "_" + info.param.signal;
                         });

// A second signal (SIGTERM with every read of the restore) does not stop a
// restore under way: the run still ends by the first one, files as they were.
class exchange_interrupted_twice : public restore_fixture,
                                   public ::testing::TestWithParam<tested_program> {};

TEST_P(exchange_interrupted_twice, finishes_the_restore)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string program = GetParam();
    bool positional = program == EXCHANGE_BIN;
    std::string write_call = positional ? "pwrite64" : "write";
    std::string read_call = positional ? "pread64" : "read";
    std::vector<std::string> argv = {program, "a", "b"};
    make_pair(program);
    std::vector<traced_call> calls =
        strace_calls(argv, {write_call, read_call}, "openat(AT_FDCWD, \"b\"", in_fs());
    std::vector<size_t> writes;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].syscall == write_call)
            writes.push_back(i);
    ASSERT_GE(writes.size(), 3u);
    size_t first = writes[writes.size() / 2];
    // The loader's reads of the libraries count too.
    int reads_before = last_number_before(calls, first, read_call);
    ASSERT_GT(reads_before, 0) << "no read before the signalled write";
    make_pair(program);
    run_result r = run_with_injections(
        argv,
        {write_call + ":signal=SIGINT:when=" + std::to_string(calls[first].number),
         read_call + ":signal=SIGTERM:when=" + std::to_string(reads_before + 1) + "+"},
        in_fs());
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.err, "ERROR: interrupted by SIGINT; both files are as they were\n");
    expect_as_they_were("SIGINT, then SIGTERM with every read");
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_interrupted_twice, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// A large pair, Ctrl-C at a moment nobody chose: exchanged or as it was.
class exchange_interrupted_at_random : public exchange_fixture,
                                       public ::testing::TestWithParam<tested_program> {};

TEST_P(exchange_interrupted_at_random, is_all_or_nothing)
{
    std::string a = random_bytes(48 * MiB + 11, 81), b = random_bytes(32 * MiB + 3, 82);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    std::random_device seed;
    unsigned delay_ms = seed() % 150;
    run_options options;
    options.cwd = dir.path();
    running_program program = start_program({GetParam(), "a", "b"}, options);
    usleep(delay_ms * 1000);
    kill(program.pid, SIGINT);
    run_result r = finish_program(program);
    std::string when = "SIGINT after " + std::to_string(delay_ms) + " ms";
    if (r.status == 0) {
        EXPECT_EQ(r.err, "") << when;
        EXPECT_TRUE(read_file(dir / "a") == b) << when << ": done, but a is not b's";
        EXPECT_TRUE(read_file(dir / "b") == a) << when << ": done, but b is not a's";
    } else {
        EXPECT_EQ(r.status, 128 + SIGINT) << when << ": " << r.err;
        // Silent when the signal came before the handlers were in place.
        if (!r.err.empty()) {
            EXPECT_EQ(r.err, "ERROR: interrupted by SIGINT; both files are as they were\n") << when;
        }
        EXPECT_TRUE(read_file(dir / "a") == a) << when << ": a changed";
        EXPECT_TRUE(read_file(dir / "b") == b) << when << ": b changed";
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"})) << when;
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_interrupted_at_random, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// Failures part-way: the call's line, exit 1, both files as they were.  A
// restore that fails as well adds a line that says where the files stand.
struct restore_failure_case {
    tested_program program;
    fs_kind fs;
    const char *syscall;
    const char *needle;     // the calls of syscall that may fail; the middle one does
    const char *error;
    const char *first_line;
    // When set, the restore fails too: every call of restore_syscall from
    // the first one after the failure on; the regular expression that the
    // second line must match.
    const char *restore_syscall = nullptr;
    const char *second_line = nullptr;
};

void PrintTo(const restore_failure_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << fs_name(c.fs) << ", a middle " << c.syscall << " ("
        << c.needle << ") failing with " << c.error << (c.second_line ? ", the restore too" : "");
}

class exchange_fails_part_way : public restore_fixture,
                                public ::testing::TestWithParam<restore_failure_case> {
protected:
    // Traces a run of the case's syscall (and `also`) and returns the calls,
    // with `failing` set to the index of the middle call that the case's
    // needle picks.
    std::vector<traced_call> trace_failing_call(const std::vector<std::string> &also, size_t &failing)
    {
        const restore_failure_case &c = GetParam();
        std::vector<std::string> syscalls = {c.syscall};
        syscalls.insert(syscalls.end(), also.begin(), also.end());
        std::vector<traced_call> traced =
            strace_calls({c.program, "a", "b"}, syscalls, "openat(AT_FDCWD, \"b\"", in_fs());
        std::vector<size_t> candidates;
        for (size_t i = 0; i < traced.size(); ++i)
            if (traced[i].syscall == c.syscall && traced[i].line.find(c.needle) != std::string::npos)
                candidates.push_back(i);
        failing = candidates.size() >= 2 ? candidates[candidates.size() / 2] : traced.size();
        return traced;
    }
};

TEST_P(exchange_fails_part_way, puts_both_files_back)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const restore_failure_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> argv = {c.program, "a", "b"};
    make_pair(c.program);
    std::vector<std::string> also;
    if (c.restore_syscall != nullptr && std::string(c.restore_syscall) != c.syscall)
        also.push_back(c.restore_syscall);
    size_t failing = 0;
    std::vector<traced_call> traced = trace_failing_call(also, failing);
    ASSERT_LT(failing, traced.size()) << "too few " << c.needle << " calls to fail a middle one";
    const traced_call &call = traced[failing];
    make_pair(c.program);
    std::vector<std::string> injections = {call.syscall + ":error=" + c.error +
                                           ":when=" + std::to_string(call.number)};
    if (c.restore_syscall != nullptr) {
        int before = last_number_before(traced, failing + 1, c.restore_syscall);
        if (std::string(c.restore_syscall) == call.syscall)
            injections.back() += "+";
        else
            injections.push_back(std::string(c.restore_syscall) + ":error=EIO:when=" +
                                 std::to_string(before + 1) + "+");
    }
    run_result r = run_with_injections(argv, injections, in_fs());
    std::string how = "failing " + call.line;
    EXPECT_EQ(r.status, 1) << how;
    if (c.second_line == nullptr) {
        EXPECT_EQ(r.err, c.first_line) << how;
        expect_as_they_were(how);
        return;
    }
    ASSERT_EQ(r.err.compare(0, strlen(c.first_line), c.first_line), 0) << how << ": " << r.err;
    std::string second = r.err.substr(strlen(c.first_line));
    EXPECT_TRUE(std::regex_match(second, std::regex(c.second_line))) << how << ": " << second;
}

const restore_failure_case restore_failure_cases[] = {
    {EXCHANGE_BLOCKING_BIN, fs_kind::DEFAULT, "read", "read(", "EIO",
     "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, fs_kind::DEFAULT, "write", "write(", "EIO",
     "ERROR: write (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "pread64", "pread64(", "EIO",
     "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "pwrite64", "pwrite64(", "EIO",
     "ERROR: write (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "fallocate", "FALLOC_FL_PUNCH_HOLE", "EIO",
     "ERROR: fallocate (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "copy_file_range", "copy_file_range(", "EIO",
     "ERROR: copy_file_range (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::TMPFS, "pwrite64", "pwrite64(", "ENOSPC",
     "ERROR: write (28; No space left on device)\n"},
    {EXCHANGE_BIN, fs_kind::XFS, "ioctl", "FICLONERANGE", "EIO", "ERROR: clone (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, fs_kind::DEFAULT, "write", "write(", "EIO",
     "ERROR: write (5; Input/output error)\n", "lseek",
     "ERROR: restoring failed too: lseek \\(5; Input/output error\\); bytes 0 to [0-9]+ of a and b may "
     "hold each other's data; a was 4194427 bytes long, b 2097157\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "pwrite64", "pwrite64(", "EIO",
     "ERROR: write (5; Input/output error)\n", "pwrite64",
     "ERROR: restoring failed too: write \\(5; Input/output error\\); bytes 0 to [0-9]+ of a and b may "
     "hold each other's data; a was 4194427 bytes long, b 2097157\n"},
    {EXCHANGE_BIN, fs_kind::XFS, "ioctl", "FICLONERANGE", "EIO", "ERROR: clone (5; Input/output error)\n",
     "ioctl", "ERROR: restoring failed too: clone \\(5; Input/output error\\); bytes 0 to 4194426 of a and b may "
     "hold each other's data; a was 4194427 bytes long, b 2097157; the former content of b is in "
     "b\\.exchange-original-[A-Za-z0-9]{6}\n"},
};

std::string restore_failure_name(const ::testing::TestParamInfo<restore_failure_case> &info)
{
    const restore_failure_case &c = info.param;
    std::string name = c.program.name() + "_" + fs_name(c.fs) + "_" + c.syscall + "_" + c.error +
                       (c.second_line ? "_restore_fails" : "");
    for (char &ch : name)
        ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(calls, exchange_fails_part_way, ::testing::ValuesIn(restore_failure_cases),
                         restore_failure_name);

// Standard error a pipe whose reader has gone: the report of a failure
// fails (no SIGPIPE), and both files are still put back.
class exchange_fails_with_a_broken_pipe : public exchange_fails_part_way {};

TEST_P(exchange_fails_with_a_broken_pipe, puts_both_files_back)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const restore_failure_case &c = GetParam();
    std::vector<std::string> argv = {c.program, "a", "b"};
    make_pair(c.program);
    size_t failing = 0;
    std::vector<traced_call> traced = trace_failing_call({}, failing);
    ASSERT_LT(failing, traced.size()) << "too few " << c.needle << " calls to fail a middle one";
    const traced_call &call = traced[failing];
    make_pair(c.program);
    run_options options = in_fs();
    options.stderr_broken_pipe = true;
    run_result r = run_with_fault(argv, call.syscall, c.error, std::to_string(call.number), options);
    std::string how = "failing " + call.line + " with a broken pipe for standard error";
    EXPECT_EQ(r.status, 1) << how;
    expect_as_they_were(how);
}

// The rows on the default filesystem whose restore succeeds.
std::vector<restore_failure_case> broken_pipe_cases()
{
    std::vector<restore_failure_case> cases;
    for (const restore_failure_case &c : restore_failure_cases)
        if (c.fs == fs_kind::DEFAULT && c.second_line == nullptr)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(calls, exchange_fails_with_a_broken_pipe, ::testing::ValuesIn(broken_pipe_cases()),
                         restore_failure_name);

// `ulimit -f` below the longer file's size: the write past it fails (no
// SIGXFSZ), and both files are put back.
struct size_limit_case {
    tested_program program;
    bool longer_first;
};

void PrintTo(const size_limit_case &c, std::ostream *os)
{
    *os << c.program.name() << (c.longer_first ? ", longer file first" : ", shorter file first");
}

class exchange_file_size_limit : public exchange_fixture,
                                 public ::testing::TestWithParam<size_limit_case> {};

TEST_P(exchange_file_size_limit, fails_and_puts_both_files_back)
{
    const auto &[program, longer_first] = GetParam();
    std::string longer = random_bytes(3 * MiB + 5, 91), shorter = random_bytes(100, 92);
    write_file(dir / "longer", longer);
    write_file(dir / "shorter", shorter);
    long longer_blocks = blocks_of(dir / "longer"), shorter_blocks = blocks_of(dir / "shorter");
    std::string args = longer_first ? "longer shorter" : "shorter longer";
    // 2048 blocks of 1 KiB: 2 MiB.
    run_result r = exchange("bash", {"-c", "ulimit -f 2048; exec " + std::string(program) + " " + args});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string call = std::string(program) == EXCHANGE_BIN ? "copy_file_range" : "write";
    EXPECT_EQ(r.err, "ERROR: " + call + " (27; File too large)\n");
    EXPECT_TRUE(read_file(dir / "longer") == longer) << "the longer file changed";
    EXPECT_TRUE(read_file(dir / "shorter") == shorter) << "the shorter file changed";
    EXPECT_NEAR(blocks_of(dir / "longer"), longer_blocks, METADATA_SLACK);
    EXPECT_NEAR(blocks_of(dir / "shorter"), shorter_blocks, METADATA_SLACK);
}

std::vector<size_limit_case> size_limit_cases()
{
    std::vector<size_limit_case> cases;
    for (const tested_program &program : both_programs)
        for (bool longer_first : {true, false})
            cases.push_back({program, longer_first});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_size_limit, ::testing::ValuesIn(size_limit_cases()),
                         [](const ::testing::TestParamInfo<size_limit_case> &info) {
                             return info.param.program.name() +
                                    (info.param.longer_first ? "_longer_first" : "_shorter_first");
                         });

// Runs argv with the stopping shim preloaded, stopped before the call that
// `stop_before` names ("pwrite 1", "extent 3"); makes `change` there, as
// another process would, and lets it go on.  *stopped tells whether the
// stop came at all.
run_result run_stopped_before(const std::vector<std::string> &argv, run_options options,
                              const std::string &stop_before, const std::function<void()> &change,
                              bool *stopped)
{
    options.env = {{"LD_PRELOAD", STOP_BEFORE_CALL_SO},
                   {"STOP_BEFORE_CALL", stop_before},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    running_program program = start_program(argv, options);
    siginfo_t info{};
    // WNOWAIT leaves an exit to finish_program.
    *stopped = waitid(P_PID, static_cast<id_t>(program.pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
               info.si_code == CLD_STOPPED;
    if (*stopped) {
        change();
        kill(program.pid, SIGCONT);
    }
    return finish_program(program);
}

// Another process changes the longer file part-way, while the program is
// stopped just before one of its writes.
struct change_case {
    tested_program program;
    const char *stop_before;  // the call, as the stopping shim counts it
    const char *err;
    std::string changed = "a";  // the file another process changes
};

void PrintTo(const change_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << c.changed << " changed before " << c.stop_before;
}

// What another process does to a log file: one line written at its end.
const std::string appended_line = "APPENDED-LOG-LINE\n";

void append_line(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(fd, appended_line.data(), appended_line.size()),
              static_cast<ssize_t>(appended_line.size()));
    close(fd);
}

class concurrent_change_fixture : public exchange_fixture,
                                  public ::testing::TestWithParam<change_case> {
protected:
    std::string a = random_bytes(4 * MiB + 5, 95), b = random_bytes(MiB + 3, 96);

    // Runs the program on a and b, stopped by the shim before the call the
    // case names, makes `change` there and lets it go on.
    run_result run_changed_part_way(const std::function<void()> &change)
    {
        const change_case &c = GetParam();
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        run_options options;
        options.cwd = dir.path();
        bool stopped = false;
        run_result r = run_stopped_before({c.program, "a", "b"}, options, c.stop_before, change, &stopped);
        EXPECT_TRUE(stopped) << "the program was never stopped: " << r.err;
        return r;
    }
};

// A file cut short: reported, never padded with zeros and called done.
class exchange_file_cut_during_the_run : public concurrent_change_fixture {};

TEST_P(exchange_file_cut_during_the_run, is_reported)
{
    run_result r = run_changed_part_way(
        [this] { EXPECT_EQ(truncate((dir / "a").c_str(), 512 * KiB), 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
}

// Another process appends a line to a file part-way: reported, and the
// file keeps its own bytes followed by the line; the other file is as it
// was.
class exchange_file_appended_during_the_run : public concurrent_change_fixture {};

TEST_P(exchange_file_appended_during_the_run, is_reported_and_the_line_kept)
{
    const std::string &changed = GetParam().changed;
    run_result r = run_changed_part_way([&] { append_line(dir / changed); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    bool a_changed = changed == "a";
    EXPECT_TRUE(read_file(dir / "a") == (a_changed ? a + appended_line : a))
        << (a_changed ? "a is not its own bytes followed by the line" : "a changed");
    EXPECT_TRUE(read_file(dir / "b") == (a_changed ? b : b + appended_line))
        << (a_changed ? "b changed" : "b is not its own bytes followed by the line");
}

// The longer file a.
const change_case append_cases[] = {
    {EXCHANGE_BLOCKING_BIN, "write 3", "ERROR: a grew while being exchanged\n"},
    {EXCHANGE_BIN, "pwrite 1", "ERROR: a grew while being exchanged\n"},
};

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_appended_during_the_run, ::testing::ValuesIn(append_cases),
                         [](const ::testing::TestParamInfo<change_case> &info) {
                             return info.param.program.name();
                         });

// On the clone path (XFS): a line appended to either file while the
// program is stopped before its last clone.  The clones are undone and the
// line is kept after the file's own bytes.
class exchange_appended_while_cloning : public exchange_fixture,
                                        public ::testing::TestWithParam<std::string> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_appended_while_cloning, is_reported_and_the_line_kept)
{
    if (std::string why = fs.mount(fs_kind::XFS); !why.empty())
        GTEST_SKIP() << why;
    const std::string &changed = GetParam();
    std::string a = random_bytes(4 * MiB + 5, 121), b = random_bytes(MiB + 3, 122);
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    run_options options;
    options.cwd = fs.root();
    // ioctl 1 tries exchange-range, 2 keeps b, 3 clones a over b, 4 the kept
    // file over a.
    bool stopped = false;
    run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, "ioctl 4",
                                      [&] { append_line(fs / changed); }, &stopped);
    ASSERT_TRUE(stopped) << "the program was never stopped: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + changed + " grew while being exchanged\n");
    EXPECT_TRUE(read_file(fs / "a") == (changed == "a" ? a + appended_line : a)) << "a";
    EXPECT_TRUE(read_file(fs / "b") == (changed == "b" ? b + appended_line : b)) << "b";
    EXPECT_EQ(list_dir(fs.root()), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(files, exchange_appended_while_cloning, ::testing::Values("a", "b"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return "appended_to_" + info.param;
                         });

// The shorter file b, during the tail's copy and once it has grown by the
// tail.  exchange_blocking grows the shorter file chunk by chunk with the
// calls of its successful run alone, so a line appended between a chunk's
// read and its write is not told apart from that growth (its manual page
// says so).
const change_case shorter_append_cases[] = {
    {EXCHANGE_BIN, "pwrite 1", "ERROR: b grew while being exchanged\n", "b"},
    {EXCHANGE_BIN, "copy_file_range 2", "ERROR: b grew while being exchanged\n", "b"},
};

INSTANTIATE_TEST_SUITE_P(shorter_file, exchange_file_appended_during_the_run,
                         ::testing::ValuesIn(shorter_append_cases),
                         [](const ::testing::TestParamInfo<change_case> &info) {
                             std::string name = info.param.program.name() + "_before_" +
                                                info.param.stop_before;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// The cut took bytes that only the cut file held: exchange_blocking's
// restore reads those chunks back, finds them missing and says so.
const change_case cut_cases[] = {
    {EXCHANGE_BLOCKING_BIN, "write 3",
     "ERROR: a shrank while being exchanged\n"
     "ERROR: restoring failed too: a shrank while being exchanged; bytes 0 to 2097151 of a and b "
     "may hold each other's data; a was 4194309 bytes long, b 1048579\n"},
    {EXCHANGE_BIN, "pwrite 1", "ERROR: a shrank while being exchanged\n"},
};

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_cut_during_the_run, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<change_case> &info) {
                             return info.param.program.name();
                         });

// A caller without CAP_FSETID: the kernel clears the setuid and setgid bits
// of a file it writes or clones into, as for any write, and the programs do
// not set them again.  Both files hold new content afterwards.
class exchange_as_ordinary_user : public exchange_fixture,
                                  public ::testing::TestWithParam<tested_program> {};

TEST_P(exchange_as_ordinary_user, setuid_and_setgid_bits_are_cleared_by_the_kernel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a throwaway user needs root";
    throwaway_user user;
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    copies_for_others copies({GetParam()});
    if (!copies.unavailable().empty())
        GTEST_SKIP() << copies.unavailable();
    if (std::string why = unreachable_by_others(dir.path()); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(2 * MiB + 7, 97), b = random_bytes(300 * KiB, 98);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    for (const char *name : {"a", "b"})
        ASSERT_EQ(chown((dir / name).c_str(), user.uid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(dir.path().c_str(), user.uid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod((dir / "a").c_str(), 04755), 0);
    ASSERT_EQ(chmod((dir / "b").c_str(), 02755), 0);
    run_options options;
    options.uid = user.uid();
    run_result r = exchange(copies.of(GetParam()), {"a", "b"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "a") == b);
    EXPECT_TRUE(read_file(dir / "b") == a);
    EXPECT_EQ(file_mode(dir / "a") & 07777, 0755u);
    EXPECT_EQ(file_mode(dir / "b") & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_as_ordinary_user, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// A full disk, by layout: whatever the two files' layout, a run either
// completes exactly or refuses with the reservation's line, leaving both
// files, their blocks and the filesystem's free space as they were.

sparse_layout dense(size_t size)
{
    return {size, {{0, size}}};
}

// Data in every other 4 KiB block, as a file written piecemeal often is.
sparse_layout every_other_block(size_t size)
{
    sparse_layout layout{size, {}};
    for (size_t offset = 0; offset < size; offset += 8 * KiB)
        layout.data.push_back({offset, std::min(4 * KiB, size - offset)});
    return layout;
}

struct full_disk_layout {
    const char *name;
    sparse_layout first;
    sparse_layout second;
    bool fill = true;  // the pair alone takes the disk once its holes are written
};

// 20 MiB pairs fill a third of the 64 MiB filesystems; the 300 MiB XFS gets
// 40 MiB ones.  A 30 MiB tail is longer than any free space left.
std::vector<full_disk_layout> full_disk_layouts(size_t pair_size)
{
    return {
        {"dense_and_dense", dense(pair_size), dense(pair_size)},
        {"dense_and_sparse", dense(pair_size), every_other_block(pair_size)},
        {"sparse_and_dense", every_other_block(pair_size), dense(pair_size)},
        {"tail_longer_than_the_free_space", dense(1000), dense(30 * MiB)},
        {"1MiB_and_30MiB", dense(MiB), dense(30 * MiB)},
        {"two_30MiB_files_of_one_block", {30 * MiB, {{12 * MiB, 4 * KiB}}},
         {30 * MiB, {{12 * MiB, 4 * KiB}}}, false},
    };
}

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

unsigned long free_blocks(const std::string &path)
{
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot statvfs " + path);
    return st.f_bfree;
}

// Takes every free block of the filesystem at `root` but `leave` bytes into
// one file: as much as fallocate will give, then, for a disk left full, zeros
// a block at a time until none is left.
void fill_disk(const std::string &root, off_t leave = 0)
{
    std::string path = root + "/filler";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot make " + path);
    struct statvfs st;
    fstatvfs(fd, &st);
    auto room = static_cast<off_t>(st.f_bavail * st.f_frsize) - leave;
    while (room > 0 && fallocate(fd, 0, 0, room) != 0)
        room -= static_cast<off_t>(64 * KiB);
    std::string zeros(4 * KiB, '\0');
    off_t end = std::max<off_t>(room, 0);
    while (leave == 0 && pwrite(fd, zeros.data(), zeros.size(), end) > 0)
        end += static_cast<off_t>(zeros.size());
    fsync(fd);
    close(fd);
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
    if (r.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(fs / "a") == b) << "a does not hold b's former bytes";
        EXPECT_TRUE(read_file(fs / "b") == a) << "b does not hold a's former bytes";
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: fallocate (28; No space left on device)\n");
        EXPECT_TRUE(read_file(fs / "a") == a) << "a changed";
        EXPECT_TRUE(read_file(fs / "b") == b) << "b changed";
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, METADATA_SLACK) << "a's blocks";
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK) << "b's blocks";
        EXPECT_NEAR(static_cast<double>(free_blocks(fs.root())), static_cast<double>(free_before), 8)
            << "free blocks of the filesystem";
    }
    std::vector<std::string> names = list_dir(fs.root());
    names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "filler"}));
}

// An ordinary user who may write both files but not their directory, so no
// kept file can be made there: on XFS the long file's tail still moves into
// the short one as shared extents, so a disk with far less room than the
// tail takes the exchange and its free space stays as it was.
class exchange_on_xfs_as_ordinary_user : public exchange_fixture, public ::testing::Test {
protected:
    scratch_fs fs{dir};
};

TEST_F(exchange_on_xfs_as_ordinary_user, long_tail_on_a_nearly_full_disk_is_shared)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a throwaway user needs root";
    copies_for_others copies({EXCHANGE_BIN});
    if (!copies.unavailable().empty())
        GTEST_SKIP() << copies.unavailable();
    if (std::string why = unreachable_by_others(dir.path()); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = fs.mount(fs_kind::XFS); !why.empty())
        GTEST_SKIP() << why;
    throwaway_user user;
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string shut = fs / "shut";
    ASSERT_EQ(mkdir(shut.c_str(), 0755), 0);
    std::string long_file = random_bytes(100 * MiB, 111), short_file = random_bytes(1000, 112);
    write_file(shut + "/long", long_file);
    write_file(shut + "/short", short_file);
    for (const char *name : {"/long", "/short"})
        ASSERT_EQ(chown((shut + name).c_str(), user.uid(), static_cast<gid_t>(-1)), 0);
    fill_disk(fs.root(), static_cast<off_t>(MiB));
    fs.settle();
    unsigned long free_before = free_blocks(fs.root());
    run_options options;
    options.uid = user.uid();
    options.cwd = shut;
    run_result r = run({copies.of(EXCHANGE_BIN), "long", "short"}, options);
    fs.settle();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(shut + "/long") == short_file) << "long does not hold short's bytes";
    EXPECT_TRUE(read_file(shut + "/short") == long_file) << "short does not hold long's bytes";
    EXPECT_NEAR(static_cast<double>(free_blocks(fs.root())), static_cast<double>(free_before), 64)
        << "free blocks of the filesystem";
    EXPECT_EQ(list_dir(shut), (std::vector<std::string>{"long", "short"}));
}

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

// The disk fills between steps: another writer takes every free block just
// before one of the calls that change the files' extents (the first ones,
// one in the middle, the last).  The run completes or puts both files back;
// nothing of either is lost.
struct fill_part_way_case {
    tested_program program;
    fs_kind fs;
    size_t layout;  // in full_disk_layouts()
};

void PrintTo(const fill_part_way_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << fs_name(c.fs) << ", "
        << full_disk_layouts(MiB)[c.layout].name;
}

class exchange_disk_fills_part_way : public exchange_fixture,
                                     public ::testing::TestWithParam<fill_part_way_case> {
protected:
    scratch_fs fs{dir};
};

const std::regex kept_file_line("\nERROR: restoring failed too: .*; the former content of [ab] is in "
                                "([ab]\\.exchange-original-[A-Za-z0-9]{6})\n$");

TEST_P(exchange_disk_fills_part_way, loses_nothing)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const fill_part_way_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    const full_disk_layout layout = full_disk_layouts(c.fs == fs_kind::XFS ? 40 * MiB : 20 * MiB)[c.layout];
    std::string a, b;
    auto make_pair = [&] {
        unlink((fs / "filler").c_str());
        a = make_layout(fs / "a", layout.first, 701);
        b = make_layout(fs / "b", layout.second, 801);
        fs.settle();
    };
    run_options options;
    options.cwd = fs.root();
    std::vector<std::string> argv = {c.program, "a", "b"};
    make_pair();
    std::vector<traced_call> calls =
        strace_calls(argv, {"ioctl", "fallocate", "ftruncate"}, "openat(AT_FDCWD, \"b\"", options);
    ASSERT_GE(calls.size(), 2u) << "too few calls change extents";
    std::vector<size_t> picks = {0, 1, calls.size() / 2, calls.size() - 1};
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    for (size_t at : picks) {
        make_pair();
        bool stopped = false;
        run_result r = run_stopped_before(argv, options, "extent " + std::to_string(at + 1),
                                          [&] { fill_disk(fs.root()); }, &stopped);
        std::string how = "disk filled before " + calls[at].line;
        EXPECT_TRUE(stopped) << how << ": never stopped: " << r.err;
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << how;
            EXPECT_TRUE(read_file(fs / "a") == b) << how << ": a does not hold b's former bytes";
            EXPECT_TRUE(read_file(fs / "b") == a) << how << ": b does not hold a's former bytes";
        } else if (std::smatch kept; std::regex_search(r.err, kept, kept_file_line)) {
            // Cloning back found no block either: then each former content
            // must still be whole in a, b or the kept file the line names.
            EXPECT_EQ(r.status, 1) << how;
            std::vector<std::string> held = {read_file(fs / "a"), read_file(fs / "b"),
                                             read_file(fs / kept[1].str())};
            EXPECT_NE(std::find(held.begin(), held.end(), a), held.end()) << how << ": a's bytes lost";
            EXPECT_NE(std::find(held.begin(), held.end(), b), held.end()) << how << ": b's bytes lost";
        } else {
            EXPECT_EQ(r.status, 1) << how;
            EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << how << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << how << ": " << r.err;
            EXPECT_TRUE(read_file(fs / "a") == a) << how << ": a changed";
            EXPECT_TRUE(read_file(fs / "b") == b) << how << ": b changed";
        }
        unlink((fs / "filler").c_str());
        for (const std::string &name : list_dir(fs.root()))
            if (name.find(".exchange-original-") != std::string::npos)
                unlink((fs / name).c_str());
    }
}

const fill_part_way_case fill_part_way_cases[] = {
    {{EXCHANGE_BIN}, fs_kind::EXT4, 1},           {{EXCHANGE_BIN}, fs_kind::EXT4, 2},
    {{EXCHANGE_BIN}, fs_kind::EXT4, 4},           {{EXCHANGE_BIN}, fs_kind::XFS, 1},
    {{EXCHANGE_BIN}, fs_kind::XFS, 2},            {{EXCHANGE_BIN}, fs_kind::XFS, 4},
    {{EXCHANGE_BLOCKING_BIN}, fs_kind::EXT4, 1},  {{EXCHANGE_BLOCKING_BIN}, fs_kind::EXT4, 4},
};

INSTANTIATE_TEST_SUITE_P(table, exchange_disk_fills_part_way, ::testing::ValuesIn(fill_part_way_cases),
                         [](const ::testing::TestParamInfo<fill_part_way_case> &info) {
                             const fill_part_way_case &c = info.param;
                             return c.program.name() + "_" + fs_name(c.fs) + "_" +
                                    full_disk_layouts(MiB)[c.layout].name;
                         });

} // namespace
