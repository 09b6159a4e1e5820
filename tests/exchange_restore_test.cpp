// A call failing part-way: its line, exit 1, and both files put back, also
// with standard error a broken pipe; a restore that fails as well says
// where the files stand.
#include "exchange_fixture.h"

#include <cstring>
#include <regex>

namespace {

// Failures part-way: the call's line, exit 1, both files as they were.  A
// restore that fails as well adds a line that says where the files stand.
struct restore_failure_case {
    tested_program program;
    fs_kind fs;
    const char *syscall;
    // This is plain text searched for in the strace line, not a pattern. It can be narrower than
    // the syscall: FICLONERANGE picks only the ioctl calls that clone, and FALLOC_FL_PUNCH_HOLE
    // only the fallocate calls that punch.
    const char *needle;     // the calls of syscall that may fail; the middle one does
    const char *error;
    // Holds the exact text with its newline. It is all of standard error when the restore
    // succeeds, and only its beginning when the restore fails too.
    const char *first_line;
    // When set, the restore fails too: every call of restore_syscall from
    // the first one after the failure on; the regular expression that the
    // second line must match.
    const char *restore_syscall = nullptr;
    // Set together with restore_syscall: one chooses the extra injection, the other chooses which
    // checks run. It has to cover everything after first_line, the final newline included.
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
        // The trace mixes the case's syscall with those in `also`, in the order they were made, so
        // a position in `traced` is not the number strace counts for one syscall.
        std::vector<traced_call> traced =
            strace_calls({c.program, "a", "b"}, syscalls, "openat(AT_FDCWD, \"b\"", in_fs());
        std::vector<size_t> candidates;
        for (size_t i = 0; i < traced.size(); ++i)
            if (traced[i].syscall == c.syscall && traced[i].line.find(c.needle) != std::string::npos)
                candidates.push_back(i);
        // With 5 candidates this takes index 2, the third; with 2 it takes the second. Fewer than
        // 2 give traced.size(), an index out of range that callers must reject before using it.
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
    // Compared as strings, since comparing the two pointers would not compare the names. A restore
    // that fails in the same syscall is already in the trace.
    if (c.restore_syscall != nullptr && std::string(c.restore_syscall) != c.syscall)
        also.push_back(c.restore_syscall);
    size_t failing = 0;
    std::vector<traced_call> traced = trace_failing_call(also, failing);
    ASSERT_LT(failing, traced.size()) << "too few " << c.needle << " calls to fail a middle one";
    const traced_call &call = traced[failing];
    // The traced run has exchanged the files, so the pair is made afresh. The injected run must
    // start from the same state for the call numbers from the trace to still point at the same
    // calls.
    make_pair(c.program);
    // For the seventh write this gives "write:error=EIO:when=7". The number is the call's own
    // count within its syscall, not its index in the trace.
    std::vector<std::string> injections = {call.syscall + ":error=" + c.error +
                                           ":when=" + std::to_string(call.number)};
    if (c.restore_syscall != nullptr) {
        int before = last_number_before(traced, failing + 1, c.restore_syscall);
        // The same syscall fails in the restore too, so "when=7" becomes "when=7+": the seventh
        // call and all later ones fail, with the case's own error.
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
    // This has to be an ASSERT: substr below throws if standard error is shorter than first_line.
    ASSERT_EQ(r.err.compare(0, strlen(c.first_line), c.first_line), 0) << how << ": " << r.err;
    std::string second = r.err.substr(strlen(c.first_line));
    // regex_match needs the whole remainder to match, so a third line would fail the test. The
    // files' contents are not compared here, because a failed restore may leave them mixed.
    EXPECT_TRUE(std::regex_match(second, std::regex(c.second_line))) << how << ": " << second;
}

const restore_failure_case restore_failure_cases[] = {
    {EXCHANGE_BLOCKING_BIN, fs_kind::DEFAULT, "read", "read(", "EIO",
     "ERROR: read (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, fs_kind::DEFAULT, "write", "write(", "EIO",
     "ERROR: write (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "copy_file_range", "copy_file_range(", "EIO",
     "ERROR: copy_file_range (5; Input/output error)\n"},
    {EXCHANGE_BIN, fs_kind::XFS, "ioctl", "FICLONERANGE", "EIO", "ERROR: clone (5; Input/output error)\n"},
    {EXCHANGE_BLOCKING_BIN, fs_kind::DEFAULT, "write", "write(", "EIO",
     "ERROR: write (5; Input/output error)\n", "lseek",
     "ERROR: restoring failed too: lseek \\(5; Input/output error\\); bytes 0 to [0-9]+ of a and b may "
     "hold each other's data; a was 4194427 bytes long, b 2097157\n"},
    {EXCHANGE_BIN, fs_kind::XFS, "ioctl", "FICLONERANGE", "EIO", "ERROR: clone (5; Input/output error)\n",
     "ioctl", "ERROR: restoring failed too: clone \\(5; Input/output error\\); bytes 0 to 4194426 of a and b may "
     "hold each other's data; a was 4194427 bytes long, b 2097157; the former content of b is in "
     "b\\.exchange-original-[0-9]+\n"},
    {EXCHANGE_BIN, fs_kind::DEFAULT, "copy_file_range", "copy_file_range(", "EIO",
     "ERROR: copy_file_range (5; Input/output error)\n", "copy_file_range",
     "ERROR: restoring failed too: copy_file_range \\(5; Input/output error\\); bytes 0 to 4194426 of a and b may "
     "hold each other's data; a was 4194427 bytes long, b 2097157; the former content of b is in "
     "b\\.exchange-original-[0-9]+\n"},
};

std::string restore_failure_name(const ::testing::TestParamInfo<restore_failure_case> &info)
{
    const restore_failure_case &c = info.param;
    std::string name = c.program.name() + "_" + fs_name(c.fs) + "_" + c.syscall + "_" + c.error +
                       (c.second_line ? "_restore_fails" : "");
    // GoogleTest accepts only letters, digits and underscores in these names. The cast is needed
    // because isalnum is undefined for negative char values.
    for (char &ch : name)
        ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    // The index keeps names unique when two rows would otherwise read the same. It is the position
    // in the list given to the suite, which need not be the position in the table.
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(calls, exchange_fails_part_way, ::testing::ValuesIn(restore_failure_cases),
                         restore_failure_name);

// Standard error a pipe whose reader has gone: the report of a failure
// fails (no SIGPIPE), and both files are still put back.
class exchange_fails_with_a_broken_pipe : public exchange_fails_part_way {};

// This class reuses trace_failing_call but needs its own TEST_P and instantiation, as the base
// class's test does not run for it.
TEST_P(exchange_fails_with_a_broken_pipe, puts_both_files_back)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const restore_failure_case &c = GetParam();
    std::vector<std::string> argv = {c.program, "a", "b"};
    make_pair(c.program);
    size_t failing = 0;
    // Nothing extra is traced, since no row here makes the restore fail. Standard error is still
    // intact in this run; only the injected run below gets the broken pipe.
    std::vector<traced_call> traced = trace_failing_call({}, failing);
    ASSERT_LT(failing, traced.size()) << "too few " << c.needle << " calls to fail a middle one";
    const traced_call &call = traced[failing];
    make_pair(c.program);
    run_options options = in_fs();
    options.stderr_broken_pipe = true;
    run_result r = run_with_fault(argv, call.syscall, c.error, std::to_string(call.number), options);
    std::string how = "failing " + call.line + " with a broken pipe for standard error";
    // Death by SIGPIPE would give another status, so 1 shows that the program outlived the failed
    // report. The report's text cannot be read back and is not checked.
    EXPECT_EQ(r.status, 1) << how;
    expect_as_they_were(how);
}

// The rows on the default filesystem whose restore succeeds.
std::vector<restore_failure_case> broken_pipe_cases()
{
    std::vector<restore_failure_case> cases;
    // The test above never mounts c.fs, so rows for TMPFS or XFS would not run where they say. Six
    // rows remain.
    for (const restore_failure_case &c : restore_failure_cases)
        if (c.fs == fs_kind::DEFAULT && c.second_line == nullptr)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(calls, exchange_fails_with_a_broken_pipe, ::testing::ValuesIn(broken_pipe_cases()),
                         restore_failure_name);

} // namespace
