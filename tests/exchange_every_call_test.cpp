// A fault at every call that may change a file: each program is stopped by
// the shim before its Kth such call (write, pwrite, ioctl, fallocate,
// ftruncate, copy_file_range), for K = 1 up to the last one it makes, and
// there receives SIGTERM, or another process appends a line to a file or
// cuts one short.  Every run either exchanges the files or leaves them as
// they were; an appended line follows the bytes it was appended to; a cut
// is reported, and whatever the run held is put back.
#include "exchange_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace {

struct call_layout {
    const char *name;
    sparse_layout a;
    sparse_layout b;
};

const call_layout call_layouts[] = {
    {"4MiB_with_a_hole_and_1MiB", {4 * MiB + 5, {{0, 256 * KiB}, {512 * KiB, 3 * MiB + 512 * KiB + 5}}},
     {MiB + 3, {{0, MiB + 3}}}},
    {"3MB_and_1000_bytes", {3000000, {{0, 3000000}}}, {1000, {{0, 1000}}}},
    {"1000_bytes_and_3MB", {1000, {{0, 1000}}}, {3000000, {{0, 3000000}}}},
    {"equal_sizes", {2 * MiB + 7, {{0, 2 * MiB + 7}}}, {2 * MiB + 7, {{0, 2 * MiB + 7}}}},
};

enum class fault { SIGTERM_SENT, APPEND_A, APPEND_B, CUT_A, CUT_B };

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
    }
    return "?";
}

struct call_case {
    tested_program program;
    size_t layout;
    fault what;
};

void PrintTo(const call_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << call_layouts[c.layout].name << ", " << fault_name(c.what)
        << " at every call";
}

class exchange_fault_at_every_call : public exchange_fixture,
                                     public ::testing::TestWithParam<call_case> {
protected:
    std::string a, b;

    void make_pair()
    {
        const call_layout &layout = call_layouts[GetParam().layout];
        a = make_layout(dir / "a", layout.a, 901);
        b = make_layout(dir / "b", layout.b, 951);
    }

    // Both files hold what they are given, and nothing else is beside them.
    void expect_files(const std::string &now_a, const std::string &now_b, const std::string &how)
    {
        EXPECT_TRUE(read_file(dir / "a") == now_a) << how << ": a";
        EXPECT_TRUE(read_file(dir / "b") == now_b) << how << ": b";
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"})) << how;
    }

    // One run stopped before call K with the case's fault made there;
    // false once the program no longer makes a Kth call.
    bool run_at_call(int k)
    {
        const call_case &c = GetParam();
        make_pair();
        run_options options;
        options.cwd = dir.path();
        std::string program = c.program;
        bool stopped = false;
        std::string changed = c.what == fault::APPEND_A || c.what == fault::CUT_A ? "a" : "b";
        std::string &changed_content = changed == "a" ? a : b;
        size_t cut_to = changed_content.size() / 2;
        bool cut_made = false;
        run_result r = run_stopped_before(
            {program, "a", "b"}, options, "change " + std::to_string(k),
            [&] {
                switch (c.what) {
                case fault::SIGTERM_SENT:
                    break;
                case fault::APPEND_A:
                case fault::APPEND_B:
                    append_line(dir / changed);
                    break;
                case fault::CUT_A:
                case fault::CUT_B:
                    struct stat st;
                    if (stat((dir / changed).c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > cut_to) {
                        EXPECT_EQ(truncate((dir / changed).c_str(), static_cast<off_t>(cut_to)), 0);
                        cut_made = true;
                    }
                    break;
                }
            },
            &stopped, c.what == fault::SIGTERM_SENT ? SIGTERM : 0);
        if (!stopped) {
            // The last call is behind: the run is an ordinary one.
            EXPECT_EQ(r.status, 0) << r.err;
            expect_files(b, a, "unstopped run");
            return false;
        }
        std::string how = "at call " + std::to_string(k) + ": " + r.err;
        std::string exchanged_a = b, exchanged_b = a;
        switch (c.what) {
        case fault::SIGTERM_SENT:
            EXPECT_EQ(r.status, 128 + SIGTERM) << how;
            if (r.err == "ERROR: interrupted by SIGTERM; both files are as they were\n") {
                expect_files(a, b, how);
            } else {
                EXPECT_EQ(r.err, c.program.name() + ": completed before SIGTERM took effect\n") << how;
                expect_files(b, a, how);
            }
            break;
        case fault::APPEND_A:
        case fault::APPEND_B:
            if (r.status == 0) {
                EXPECT_EQ(r.err, "") << how;
                (changed == "a" ? exchanged_a : exchanged_b) += appended_line;
                expect_files(exchanged_a, exchanged_b, how);
            } else {
                EXPECT_EQ(r.status, 1) << how;
                EXPECT_EQ(r.err, "ERROR: " + changed + " grew while being exchanged\n") << how;
                changed_content += appended_line;
                expect_files(a, b, how);
            }
            break;
        case fault::CUT_A:
        case fault::CUT_B: {
            if (!cut_made)
                break;
            std::string &now = changed == "a" ? exchanged_a : exchanged_b;
            if (r.status == 0) {
                // Only after the file's own final cut, which the cut then
                // only shortened further.
                EXPECT_EQ(r.err, "") << how;
                now = now.substr(0, cut_to);
                expect_files(exchanged_a, exchanged_b, how);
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
                if (read_file(dir / changed) == now.substr(0, cut_to)) {
                    now = now.substr(0, cut_to);
                    expect_files(exchanged_a, exchanged_b, how);
                } else {
                    expect_files(a, b, how);
                }
            } else if (std::regex_match(second, lost,
                                        std::regex("ERROR: bytes ([0-9]+) to ([0-9]+) of " + changed +
                                                   " were cut off by another process and are lost\n"))) {
                EXPECT_EQ(std::stoul(lost[2]), changed_content.size() - 1) << how;
                changed_content = changed_content.substr(0, std::stoul(lost[1]));
                expect_files(a, b, how);
            } else {
                // The cut reached below what the run had written: nothing
                // is put back, and the line says where the files stand.
                EXPECT_TRUE(std::regex_match(
                    second, std::regex("ERROR: restoring failed too: " + changed +
                                       " shrank while being exchanged; .*\n")))
                    << how;
            }
            break;
        }
        }
        return true;
    }
};

// The calls of a run as the shim counts them: those on the files, that is
// on descriptors past the standard three.
std::vector<std::string> changing_calls(const std::vector<std::string> &argv, const run_options &options)
{
    std::vector<std::string> calls;
    for (const traced_call &call : strace_calls(argv, {"write", "pwrite64", "ioctl", "fallocate", "ftruncate",
                                                       "copy_file_range"},
                                                "openat(AT_FDCWD, \"b\"", options)) {
        size_t open = call.line.find('(');
        if (std::strtol(call.line.c_str() + open + 1, nullptr, 10) > 2)
            calls.push_back(call.line);
    }
    return calls;
}

// Whether an append or a cut made just before the call can be told at
// all: a call that sets a file's length (ftruncate), and the punch of the
// blocks reserved past a file's end that comes just before one, act on a
// length measured a moment before, and nothing makes that look and the
// call one step against another process.
bool acts_on_a_measured_length(const std::vector<std::string> &calls, size_t i)
{
    auto is_cut = [&](size_t j) { return j < calls.size() && calls[j].rfind("ftruncate(", 0) == 0; };
    return is_cut(i) || (calls[i].find("FALLOC_FL_PUNCH_HOLE") != std::string::npos && is_cut(i + 1) &&
                         calls[i].substr(0, calls[i].find(',')) == "fallocate(" + calls[i + 1].substr(10, calls[i + 1].find(',') - 10));
}

TEST_P(exchange_fault_at_every_call, exchanges_or_puts_back)
{
    const call_case &c = GetParam();
    make_pair();
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> calls = changing_calls({c.program, "a", "b"}, options);
    ASSERT_GT(calls.size(), 3u) << "too few calls change the files";
    bool changes_a_file = c.what != fault::SIGTERM_SENT;
    int k = 1;
    for (; !HasFatalFailure(); ++k) {
        if (changes_a_file && static_cast<size_t>(k) <= calls.size() &&
            acts_on_a_measured_length(calls, static_cast<size_t>(k) - 1))
            continue;
        if (!run_at_call(k))
            break;
    }
    EXPECT_EQ(static_cast<size_t>(k), calls.size() + 1) << "the shim and strace count the calls differently";
}

std::vector<call_case> call_cases()
{
    std::vector<call_case> cases;
    for (const tested_program &program : both_programs)
        for (size_t layout = 0; layout < std::size(call_layouts); ++layout)
            for (fault f : {fault::SIGTERM_SENT, fault::APPEND_A, fault::APPEND_B, fault::CUT_A, fault::CUT_B})
                cases.push_back({program, layout, f});
    return cases;
}

std::string call_case_name(const ::testing::TestParamInfo<call_case> &info)
{
    const call_case &c = info.param;
    return c.program.name() + "_" + call_layouts[c.layout].name + "_" + fault_name(c.what);
}

INSTANTIATE_TEST_SUITE_P(table, exchange_fault_at_every_call, ::testing::ValuesIn(call_cases()),
                         call_case_name);

// The same calls failing, one at a time, with EIO or ENOSPC (strace's
// fault injection, aimed by each call's number in a dry run): the failed
// call's line and status 1, with both files as they were; or, for the
// final cuts, which come after the exchange is complete, the files
// exchanged but for their lengths, as the manual pages say.
struct failing_call_case {
    tested_program program;
    size_t layout;
    const char *error;
};

void PrintTo(const failing_call_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << call_layouts[c.layout].name << ", every call failing with " << c.error;
}

class exchange_failure_at_every_call : public exchange_fixture,
                                       public ::testing::TestWithParam<failing_call_case> {};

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
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const failing_call_case &c = GetParam();
    const call_layout &layout = call_layouts[c.layout];
    std::string a = make_layout(dir / "a", layout.a, 901), b = make_layout(dir / "b", layout.b, 951);
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {c.program, "a", "b"};
    std::vector<traced_call> calls;
    for (const traced_call &call : strace_calls(argv, {"write", "pwrite64", "ioctl", "fallocate", "ftruncate",
                                                       "copy_file_range"},
                                                "openat(AT_FDCWD, \"b\"", options)) {
        if (std::strtol(call.line.c_str() + call.line.find('(') + 1, nullptr, 10) > 2)
            calls.push_back(call);
    }
    ASSERT_GT(calls.size(), 3u) << "too few calls change the files";
    std::string error_text = std::string(c.error) == "EIO" ? " (5; Input/output error)\n"
                                                           : " (28; No space left on device)\n";
    for (size_t i = 0; i < calls.size(); ++i) {
        const traced_call &call = calls[i];
        make_layout(dir / "a", layout.a, 901);
        make_layout(dir / "b", layout.b, 951);
        run_result r = run_with_fault(argv, call.syscall, c.error, std::to_string(call.number), options);
        std::string how = "failing " + call.line + ": " + r.err;
        bool final_cut = i + 2 >= calls.size() && call.syscall == "ftruncate";
        // A call that the program takes as "not here" goes another way.
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << how;
            EXPECT_TRUE(read_file(dir / "a") == b && read_file(dir / "b") == a) << how << ": not exchanged";
            continue;
        }
        EXPECT_EQ(r.status, 1) << how;
        EXPECT_EQ(r.err, "ERROR: " + reported_name(call.syscall, call.line) + error_text) << how;
        if (final_cut) {
            std::string now_a = read_file(dir / "a"), now_b = read_file(dir / "b");
            EXPECT_TRUE(now_a.compare(0, b.size(), b) == 0 && now_b.compare(0, a.size(), a) == 0)
                << how << ": not exchanged before the cut";
        } else {
            EXPECT_TRUE(read_file(dir / "a") == a) << how << ": a changed";
            EXPECT_TRUE(read_file(dir / "b") == b) << how << ": b changed";
        }
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"})) << how;
    }
}

std::vector<failing_call_case> failing_call_cases()
{
    std::vector<failing_call_case> cases;
    for (const tested_program &program : both_programs)
        for (size_t layout = 0; layout < std::size(call_layouts); ++layout)
            for (const char *error : {"EIO", "ENOSPC"})
                cases.push_back({program, layout, error});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_failure_at_every_call, ::testing::ValuesIn(failing_call_cases()),
                         [](const ::testing::TestParamInfo<failing_call_case> &info) {
                             const failing_call_case &c = info.param;
                             return c.program.name() + "_" + call_layouts[c.layout].name + "_" + c.error;
                         });

} // namespace
