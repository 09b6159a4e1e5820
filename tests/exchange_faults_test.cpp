// Failing system calls, made to fail with strace, and writes past
// `ulimit -f`: the failed call's line and exit 1.
#include "exchange_fixture.h"


namespace {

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
    {EXCHANGE_BLOCKING_BIN, "lseek", "lseek({a}, 0, SEEK_SET", "ESPIPE", "ERROR: lseek (29; Illegal seek)\n", true},
    {EXCHANGE_BLOCKING_BIN, "lseek", "lseek({b}, 0, SEEK_SET", "EINVAL", "ERROR: lseek (22; Invalid argument)\n",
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
    {EXCHANGE_BIN, "copy_file_range", "copy_file_range({a}", "EIO",
     "ERROR: copy_file_range (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "copy_file_range", "copy_file_range({a}", "ENOSPC",
     "ERROR: copy_file_range (28; No space left on device)\n", true},
    {EXCHANGE_BIN, "ftruncate", "ftruncate({a}", "EIO", "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BIN, "ftruncate", "ftruncate({b}", "EIO", "ERROR: truncate (5; Input/output error)\n"},
    {EXCHANGE_BIN, "close", "close({a}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BIN, "close", "close({b}", "EIO", "ERROR: close (5; Input/output error)\n"},
    {EXCHANGE_BIN, "newfstatat", "newfstatat({a}", "EIO", "ERROR: fstat (5; Input/output error)\n", true},
    // The kept file's own steps.
    {EXCHANGE_BIN, "fsync", "fsync(", "EIO", "ERROR: fsync (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "linkat", "linkat(", "EIO", "ERROR: link (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "fsetxattr", "fsetxattr(", "EIO", "ERROR: setxattr (5; Input/output error)\n", true},
    {EXCHANGE_BIN, "unlink", "unlink(", "EIO", "ERROR: unlink (5; Input/output error)\n"},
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

// `ulimit -f` below the longer file's size: the write past it fails (no
// SIGXFSZ), and both files are put back.
class exchange_file_size_limit : public exchange_fixture,
                                 public ::testing::TestWithParam<program_and_order> {};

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
    std::string call = std::string(program) == EXCHANGE_BLOCKING_BIN ? "write" : "copy_file_range";
    EXPECT_EQ(r.err, "ERROR: " + call + " (27; File too large)\n");
    EXPECT_TRUE(read_file(dir / "longer") == longer) << "the longer file changed";
    EXPECT_TRUE(read_file(dir / "shorter") == shorter) << "the shorter file changed";
    EXPECT_NEAR(blocks_of(dir / "longer"), longer_blocks, METADATA_SLACK);
    EXPECT_NEAR(blocks_of(dir / "shorter"), shorter_blocks, METADATA_SLACK);
}

// Two files of one size past the limit: the write that meets it fails
// part-way through a chunk, and only what was overwritten is put back (a
// write of the rest would meet the limit again).
class exchange_file_size_limit_equal_sizes : public exchange_fixture,
                                             public ::testing::TestWithParam<tested_program> {};

TEST_P(exchange_file_size_limit_equal_sizes, fails_and_puts_both_files_back)
{
    std::string a = random_bytes(3 * MiB, 93), b = random_bytes(3 * MiB, 94);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    // 2000 blocks of 1 KiB: inside the second chunk.
    run_result r = exchange("bash", {"-c", "ulimit -f 2000; exec " + std::string(GetParam().path) + " a b"});
    EXPECT_EQ(r.status, 1);
    // exchange meets the limit first with the length of its kept copy.
    std::string call = std::string(GetParam().path) == EXCHANGE_BIN ? "truncate" : "write";
    EXPECT_EQ(r.err, "ERROR: " + call + " (27; File too large)\n");
    EXPECT_TRUE(read_file(dir / "a") == a) << "a changed";
    EXPECT_TRUE(read_file(dir / "b") == b) << "b changed";
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_size_limit_equal_sizes, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_size_limit, ::testing::ValuesIn(both_programs_either_order()),
                         [](const ::testing::TestParamInfo<program_and_order> &info) {
                             return info.param.program.name() +
                                    (info.param.longer_first ? "_longer_first" : "_shorter_first");
                         });

// A write that meets `ulimit -f` part-way through a chunk: only what it
// overwrote is put back, and of the file written before it in that chunk
// only what that write covered, since a write of more would meet the limit
// again.  With a shorter first file the second write of the chunk is the
// one that fails.
struct partial_write_case {
    tested_program program;
    size_t size_a;
    size_t size_b;
};

void PrintTo(const partial_write_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << describe_size(c.size_a) << " and " << describe_size(c.size_b)
        << " under ulimit -f 2560";
}

class exchange_write_meets_size_limit : public exchange_fixture,
                                        public ::testing::TestWithParam<partial_write_case> {};

TEST_P(exchange_write_meets_size_limit, puts_back_what_was_overwritten)
{
    const partial_write_case &c = GetParam();
    std::string a = random_bytes(c.size_a, 95), b = random_bytes(c.size_b, 96);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    // 2560 blocks of 1 KiB: half way into the third chunk.
    run_result r = exchange("bash", {"-c", "ulimit -f 2560; exec " + std::string(c.program.path) + " a b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: write (27; File too large)\n");
    EXPECT_TRUE(read_file(dir / "a") == a) << "a changed";
    EXPECT_TRUE(read_file(dir / "b") == b) << "b changed";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

const partial_write_case partial_write_cases[] = {
    {both_programs[0], 3 * MiB, 3 * MiB},
    {both_programs[0], 2 * MiB + 100 * KiB, 3 * MiB},
};

INSTANTIATE_TEST_SUITE_P(sizes, exchange_write_meets_size_limit, ::testing::ValuesIn(partial_write_cases),
                         [](const auto &info) {
                             return info.param.program.name() + (info.param.size_a == info.param.size_b
                                                                      ? "_equal_sizes"
                                                                      : "_shorter_first_file");
                         });

} // namespace
