// exchange_blocking and exchange as their users meet them: every case runs
// against both programs, and every file is checked afterwards.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

const tested_program both_programs[] = {{EXCHANGE_BLOCKING_BIN}, {EXCHANGE_BIN}};

std::string program_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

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
    if (geteuid() == 0) {
        // root may write anything: run as nobody, who may read both files.
        options.uid = 65534;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "a").c_str(), 0666), 0);
    }
    run_result r = exchange({"a", "b"}, options);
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
    const char *program;
    const char *syscall;
    const char *needle;   // the call to fail, seen after both files are open
    const char *error;
    const char *err;
};

void PrintTo(const fault_case &c, std::ostream *os)
{
    std::string needle = c.needle;
    size_t open = needle.find('{');
    std::string file = needle.substr(open + 1, needle.find('}') - open - 1);
    *os << program_name(c.program) << ", " << c.syscall << " of " << file << " failing with "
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
}

const fault_case fault_cases[] = {
    {EXCHANGE_BLOCKING_BIN, "lseek", "lseek({a}", "ESPIPE", "ERROR: lseek (29; Illegal seek)\n"},
    {EXCHANGE_BLOCKING_BIN, "lseek", "lseek({b}", "EINVAL", "ERROR: lseek (22; Invalid argument)\n"},
    {EXCHANGE_BLOCKING_BIN, "read", "read({a}", "EIO", "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, "read", "read({b}", "EIO", "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, "write", "write({b}", "ENOSPC",
     "ERROR: write (28; No space left on device)\n"},
    {EXCHANGE_BLOCKING_BIN, "write", "write({a}", "EDQUOT", "ERROR: write (122; Disk quota exceeded)\n"},
    {EXCHANGE_BLOCKING_BIN, "ftruncate", "ftruncate({a}", "EIO",
     "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, "ftruncate", "ftruncate({b}", "EPERM",
     "ERROR: truncate (1; Operation not permitted)\n"},
    {EXCHANGE_BLOCKING_BIN, "close", "close({a}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, "close", "close({b}", "EINTR", "ERROR: close (4; Interrupted system call)\n"},
    {EXCHANGE_BLOCKING_BIN, "newfstatat", "newfstatat({b}", "EIO", "ERROR: fstat (5; Input/output error)\n"},
    {EXCHANGE_BIN, "pread64", "pread64({a}", "EIO", "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BIN, "pread64", "pread64({b}", "EIO", "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BIN, "pwrite64", "pwrite64({b}", "ENOSPC", "ERROR: write (28; No space left on device)\n"},
    {EXCHANGE_BIN, "pwrite64", "pwrite64({a}", "ENOSPC", "ERROR: write (28; No space left on device)\n"},
    {EXCHANGE_BIN, "copy_file_range", "copy_file_range({a}", "EIO",
     "ERROR: copy_file_range (5; Input/output error)\n"},
    {EXCHANGE_BIN, "copy_file_range", "copy_file_range({a}", "ENOSPC",
     "ERROR: copy_file_range (28; No space left on device)\n"},
    {EXCHANGE_BIN, "ftruncate", "ftruncate({a}", "EIO", "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BIN, "ftruncate", "ftruncate({b}", "EIO", "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BIN, "close", "close({a}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BIN, "close", "close({b}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BIN, "newfstatat", "newfstatat({a}", "EIO", "ERROR: fstat (5; Input/output error)\n"},
};

std::string fault_case_name(const ::testing::TestParamInfo<fault_case> &info)
{
    std::string name = program_name(info.param.program) + "_" + info.param.needle + "_" +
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

TEST_F(exchange_copy_path, tail_moves_as_shared_extents_on_xfs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an XFS image needs root";
    if (!have_program("mkfs.xfs") || !have_program("filefrag"))
        GTEST_SKIP() << "mkfs.xfs (xfsprogs) or filefrag (e2fsprogs) is not installed";
    std::string image = dir / "xfs.img", mnt = dir / "mnt";
    ASSERT_EQ(run({"truncate", "-s", "512M", image}).status, 0);
    run_result mkfs = run({"mkfs.xfs", "-q", "-m", "reflink=1", image});
    ASSERT_EQ(mkfs.status, 0) << mkfs.err;
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    run_result mount = run({"mount", "-o", "loop", image, mnt});
    if (mount.status != 0)
        GTEST_SKIP() << "cannot mount a loop device here: " << mount.err;

    std::string big = random_bytes(64 * MiB, 61), small = random_bytes(1024, 62);
    write_file(mnt + "/big", big);
    write_file(mnt + "/small", small);
    run({"sync"});
    std::map<long, long> before = block_map(mnt + "/big");
    run_result r = exchange(EXCHANGE_BIN, {mnt + "/big", mnt + "/small"});
    run({"sync"});
    std::map<long, long> after = block_map(mnt + "/small");
    bool exact = read_file(mnt + "/big") == small && read_file(mnt + "/small") == big;
    run({"umount", mnt});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exact) << "contents not exchanged";
    // Chunk 0 was swapped through buffers; every block after it must be the
    // very block the big file had there.
    constexpr long first_tail_block = MiB / 4096, blocks = 64 * MiB / 4096;
    ASSERT_EQ(before.size(), size_t(blocks));
    long shared = 0;
    for (long b = first_tail_block; b < blocks; ++b)
        shared += after.count(b) != 0 && after[b] == before[b];
    EXPECT_EQ(shared, blocks - first_tail_block) << "tail blocks were copied, not shared";
}

} // namespace
