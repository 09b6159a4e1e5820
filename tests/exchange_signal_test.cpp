// A signal part-way: both files put back, lengths and blocks included, and
// the process dies of the signal; a Ctrl-C at a random moment is all or
// nothing.
#include "exchange_fixture.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

namespace {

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
// change the files (strace delivers it as the call is made).  exchange
// looks at signals between the steps of its frame, which stops once the
// bytes are all exchanged: a signal that comes later (with the last call,
// and with a middle one that comes after the last step, as the cuts or a
// give-back of blocks) lets the run complete, say so, and then die of the
// signal.  It never undoes an exchange that is complete.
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
        std::string completed = "exchange: completed before " + std::string(c.signal) + " took effect\n";
        bool late = c.program.path == std::string(EXCHANGE_BIN) && at != 0 &&
                    (at == calls.size() - 1 || r.err == completed);
        if (late) {
            EXPECT_EQ(r.err, completed) << how;
            EXPECT_TRUE(read_file(fs / "a") == b) << how << ": a does not hold b's former bytes";
            EXPECT_TRUE(read_file(fs / "b") == a) << how << ": b does not hold a's former bytes";
            continue;
        }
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
    bool positional = program != EXCHANGE_BLOCKING_BIN;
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

INSTANTIATE_TEST_SUITE_P(programs, exchange_interrupted_twice, ::testing::Values(tested_program{EXCHANGE_BLOCKING_BIN}),
                         [](const auto &info) { return program_case_name(info.param); });

// A large pair, Ctrl-C at a moment nobody chose: exchanged or as it was.
class exchange_interrupted_at_random : public exchange_fixture,
                                       public ::testing::TestWithParam<tested_program> {};

TEST_P(exchange_interrupted_at_random, is_all_or_nothing)
{
    std::string a = random_bytes(48 * MiB + 11, 81), b = random_bytes(32 * MiB + 3, 82);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    // The seed is printed, and FX_TEST_SEED gives it back to run the same
    // case again.
    const char *given = getenv("FX_TEST_SEED");
    unsigned seed = given != nullptr ? static_cast<unsigned>(strtoul(given, nullptr, 10)) : std::random_device()();
    std::mt19937 draw(seed);
    unsigned delay_ms = draw() % 150;
    std::cout << "seed " << seed << " (FX_TEST_SEED=" << seed << " runs it again): SIGINT after " << delay_ms
              << " ms\n";
    run_options options;
    options.cwd = dir.path();
    running_program program = start_program({GetParam(), "a", "b"}, options);
    usleep(delay_ms * 1000);
    kill(program.pid, SIGINT);
    run_result r = finish_program(program);
    std::string when = "SIGINT after " + std::to_string(delay_ms) + " ms (seed " + std::to_string(seed) + ")";
    std::string completed = GetParam().name() + ": completed before SIGINT took effect\n";
    if (r.status == 0 || r.err == completed) {
        // Done before the signal came, or while the files were being cut
        // to length: exchanged, and then the signal's death.
        EXPECT_EQ(r.err, r.status == 0 ? "" : completed) << when;
        if (r.status != 0) {
            EXPECT_EQ(r.status, 128 + SIGINT) << when;
        }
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

} // namespace

namespace {

// A hang-up that the caller ignores (nohup, a job started with SIGHUP
// ignored) stays ignored: sent part-way, it changes nothing of the run.
class exchange_hang_up_ignored : public exchange_fixture, public ::testing::TestWithParam<tested_program> {};

TEST_P(exchange_hang_up_ignored, changes_nothing)
{
    std::string a = random_bytes(3000000, 841), b = random_bytes(1000, 842);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    run_options options;
    options.cwd = dir.path();
    options.ignored_signals = {SIGHUP};
    bool stopped = false;
    run_result r = run_stopped_before({GetParam(), "a", "b"}, options, "change 3", [] {}, &stopped, SIGHUP);
    ASSERT_TRUE(stopped) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "a") == b && read_file(dir / "b") == a) << "not exchanged";
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_hang_up_ignored, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// A signal during a long copy in the kernel (the copies through the kept
// file) is answered within one piece of it, not
// once the whole copy is done: the calls after the stop are counted.
struct long_copy_case {
    tested_program program;
    const char *stop_before;
};

void PrintTo(const long_copy_case &c, std::ostream *os)
{
    *os << c.program.name() << ", SIGTERM before " << c.stop_before;
}

class exchange_interrupted_in_a_long_copy : public exchange_fixture,
                                            public ::testing::TestWithParam<long_copy_case> {};

TEST_P(exchange_interrupted_in_a_long_copy, stops_within_a_piece)
{
    const long_copy_case &c = GetParam();
    std::string a = random_bytes(MiB, 851), b = random_bytes(30 * MiB, 852);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    run_options options;
    options.cwd = dir.path();
    std::string log = dir / "calls.log";
    options.env = {{"STOP_BEFORE_CALL_LOG", log}};
    bool stopped = false;
    run_result r = run_stopped_before({c.program, "a", "b"}, options, c.stop_before, [] {}, &stopped, SIGTERM);
    ASSERT_TRUE(stopped) << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "ERROR: interrupted by SIGTERM; both files are as they were\n");
    EXPECT_TRUE(read_file(dir / "a") == a && read_file(dir / "b") == b) << "not put back";
    std::string calls = read_file(log);
    size_t copies = 0;
    for (size_t at = calls.find("copy_file_range\n"); at != std::string::npos;
         at = calls.find("copy_file_range\n", at + 1))
        ++copies;
    // The one stopped before runs, and the next piece is never started;
    // putting the shorter file back from the kept file takes one more.
    // The whole copy is 30 of them.
    long before = std::strtol(std::strchr(c.stop_before, ' ') + 1, nullptr, 10);
    EXPECT_LE(copies, static_cast<size_t>(before) + 1) << "copies went on after the signal";
}

const long_copy_case long_copy_cases[] = {
    {{EXCHANGE_BIN}, "copy_file_range 4"},
    {{EXCHANGE_BIN}, "copy_file_range 20"},
};

INSTANTIATE_TEST_SUITE_P(copies, exchange_interrupted_in_a_long_copy, ::testing::ValuesIn(long_copy_cases),
                         [](const auto &info) {
                             return info.param.program.name() + "_" + gtest_case_name(info.param.stop_before);
                         });

} // namespace
