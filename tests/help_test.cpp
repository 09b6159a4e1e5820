// --help and --version, alone on the command line, of all three programs:
// the answer on standard output and status 0, or status 1 with one report
// where it cannot be written; every other command line as before.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// "{program}" in an expected text stands for the program's path, its
// invocation name in these runs.
std::string with_path(std::string text, const std::string &path)
{
    const std::string mark = "{program}";
    // The search resumes past the inserted path, so a path that itself contained the mark could
    // not make the loop run forever. With a 4-character path and the mark at 7, the next search
    // starts at 11. Text without the mark comes back unchanged.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + path.size()))
        text.replace(at, mark.size(), path);
    return text;
}

// program_label, with an option's leading dashes left out.
std::string case_name(const char *label, const tested_program &program)
{
    // Stops at the terminating null at the latest, so a label of dashes alone is harmless.
    // "--help" becomes "help"; a label without dashes passes through whole.
    while (*label == '-')
        ++label;
    std::string name = program.name() + "_" + label;
    // GoogleTest accepts only letters, digits and underscores in a parameter name, and names must
    // be unique within a suite. Labels that differ only in punctuation would collide here. The
    // cast keeps isalnum defined for negative char values.
    for (char &ch : name)
        ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// These three stay above the tables, which copy them: objects in one source file are initialized
// in the order of their definitions.
const tested_program fanout_program{FANOUT_BIN};
const tested_program blocking_program{EXCHANGE_BLOCKING_BIN};
const tested_program exchange_program{EXCHANGE_BIN};

// ---------------------------------------------------------------------------
// The answers.

struct answer_case {
    tested_program program;
    const char *option;
    // The complete expected output, still with the {program} mark; the test expands it before
    // comparing.
    const char *out;
};

// Texts are compared whole, so a change of wording or version number in a program needs the same
// change here.
const answer_case answer_cases[] = {
    {fanout_program, "--help",
     "Usage: {program} number_of_copies source_file_name\n"
     "Make number_of_copies copies of source_file_name (source_file_name.0 and up), "
     "reading it once, with asynchronous I/O.\n"},
    {fanout_program, "--version", "fanout 1.0.0\n"},
    {blocking_program, "--help",
     "Usage: {program} file1 file2\n"
     "Swap the contents of file1 and file2 in place, with blocking I/O.\n"},
    {blocking_program, "--version", "exchange_blocking 1.0.0\n"},
    {exchange_program, "--help",
     "Usage: {program} file1 file2\n"
     "Swap the contents of file1 and file2, safe against a crash.\n"},
    {exchange_program, "--version", "exchange 1.0.0\n"},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type; otherwise a failure would show the raw bytes of the case.
void PrintTo(const answer_case &c, std::ostream *os)
{
    *os << c.program.name() << " " << c.option;
}

class help_answer : public ::testing::TestWithParam<answer_case> {};

TEST_P(help_answer, is_written_to_standard_output_with_status_0)
{
    const answer_case &c = GetParam();
    // A fresh directory for each case, so that the final listing shows any file the program left
    // behind.
    temp_dir dir;
    run_options options;
    options.cwd = dir.path();
    run_result result = run({c.program, c.option}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, with_path(c.out, c.program.path));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Option and program make up the name, so each pair may appear only once in the table.
INSTANTIATE_TEST_SUITE_P(table, help_answer, ::testing::ValuesIn(answer_cases),
                         [](const auto &info) {
                             return case_name(info.param.option, info.param.program);
                         });

// ---------------------------------------------------------------------------
// An answer that cannot be written is a failure, as a lost one would
// otherwise pass for a success.

struct lost_answer_case {
    tested_program program;
    const char *option;
    // Names the test, since the option alone would not do: fanout has "--help" twice, once for
    // each kind of failure.
    const char *label;
    bool stdout_closed;  // else standard output is /dev/full
    const char *err;
};

const char fanout_enospc[] = "Cannot write to standard output: No space left on device\n";
const char fanout_ebadf[] = "Cannot write to standard output: Bad file descriptor\n";
// Both exchange programs share this form, with the errno value before its text: 28 is ENOSPC, 9 is
// EBADF.
const char exchange_enospc[] = "ERROR: write (28; No space left on device)\n";
const char exchange_ebadf[] = "ERROR: write (9; Bad file descriptor)\n";

const lost_answer_case lost_answer_cases[] = {
    {fanout_program, "--help", "help_to_dev_full", false, fanout_enospc},
    {fanout_program, "--version", "version_to_dev_full", false, fanout_enospc},
    {fanout_program, "--help", "help_to_closed_stdout", true, fanout_ebadf},
    {blocking_program, "--help", "help_to_dev_full", false, exchange_enospc},
    {blocking_program, "--version", "version_to_dev_full", false, exchange_enospc},
    {blocking_program, "--help", "help_to_closed_stdout", true, exchange_ebadf},
    {exchange_program, "--help", "help_to_dev_full", false, exchange_enospc},
    {exchange_program, "--version", "version_to_dev_full", false, exchange_enospc},
    {exchange_program, "--help", "help_to_closed_stdout", true, exchange_ebadf},
};

void PrintTo(const lost_answer_case &c, std::ostream *os)
{
    *os << c.program.name() << " " << c.option << (c.stdout_closed ? " >&-" : " >/dev/full");
}

class help_lost : public ::testing::TestWithParam<lost_answer_case> {};

TEST_P(help_lost, ends_with_one_report_and_status_1)
{
    const lost_answer_case &c = GetParam();
    temp_dir dir;
    run_options options;
    options.cwd = dir.path();
    run_result result;
    if (c.stdout_closed) {
        // With descriptor 1 closed, the write fails with EBADF, while standard error stays open
        // for the report.
        options.closed_fds = {1};
        result = run({c.program, c.option}, options);
    } else {
        // The shell takes the two arguments after the command as $0 and $1, and the quotes keep a
        // path with spaces in one piece. exec replaces the shell, so the status is the program's
        // own. Writes to /dev/full fail with ENOSPC.
        result = run({"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", c.program, c.option}, options);
    }
    EXPECT_EQ(result.status, 1);
    // An exact match, so a second report or a differently worded one fails the case.
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(table, help_lost, ::testing::ValuesIn(lost_answer_cases),
                         [](const auto &info) { return case_name(info.param.label, info.param.program); });

// ---------------------------------------------------------------------------
// Only the option alone is answered: with another argument, or spelt
// otherwise, the command line means what it always meant.

struct other_line_case {
    tested_program program;
    const char *label;
    // The arguments after the program's path; empty for a run with none.
    std::vector<std::string> args;
    const char *err;
};

// Only the usage line is expected here, without the description that follows it in the --help
// answer.
const char fanout_usage[] = "Usage: {program} number_of_copies source_file_name\n";
const char exchange_arguments[] = "ERROR: Program przyjmuje 2 argumenty\n";
// With two arguments "--help" counts as a file name, and the open fails because the working
// directory is empty.
const char open_missing[] = "ERROR: open (2; No such file or directory)\n";

// Two arguments get past the count check, so the option is read as an ordinary operand: a number
// of copies for fanout, a file for the others. A single unrecognized argument fails on the count
// instead.
const other_line_case other_line_cases[] = {
    {fanout_program, "help_and_a_file", {"--help", "x"}, "Number of copies must be > 0\n"},
    {fanout_program, "version_and_a_file", {"--version", "x"}, "Number of copies must be > 0\n"},
    {fanout_program, "short_h", {"-h"}, fanout_usage},
    {fanout_program, "capital_help", {"--HELP"}, fanout_usage},
    {fanout_program, "help_with_value", {"--help=x"}, fanout_usage},
    {fanout_program, "no_argument", {}, fanout_usage},
    {blocking_program, "help_and_a_file", {"--help", "x"}, open_missing},
    {blocking_program, "version_and_a_file", {"--version", "x"}, open_missing},
    {blocking_program, "short_h", {"-h"}, exchange_arguments},
    {blocking_program, "help_with_value", {"--help=x"}, exchange_arguments},
    {blocking_program, "no_argument", {}, exchange_arguments},
    {exchange_program, "help_and_a_file", {"--help", "x"}, open_missing},
    {exchange_program, "version_and_a_file", {"--version", "x"}, open_missing},
    {exchange_program, "short_h", {"-h"}, exchange_arguments},
    {exchange_program, "help_with_value", {"--help=x"}, exchange_arguments},
    {exchange_program, "no_argument", {}, exchange_arguments},
};

void PrintTo(const other_line_case &c, std::ostream *os)
{
    *os << c.program.name();
    for (const std::string &arg : c.args)
        *os << " " << arg;
}

class help_other_line : public ::testing::TestWithParam<other_line_case> {};

TEST_P(help_other_line, is_refused_as_before)
{
    const other_line_case &c = GetParam();
    temp_dir dir;
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result result = run(argv, options);
    EXPECT_EQ(result.status, 1);
    // Nothing on standard output shows that the option was not answered in passing before the
    // refusal.
    EXPECT_EQ(result.out, "");
    // Only fanout's usage text holds the mark; with_path leaves the other messages as they are.
    EXPECT_EQ(result.err, with_path(c.err, c.program.path));
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Labels such as short_h recur for all three programs; the program's name in front keeps the test
// names distinct.
INSTANTIATE_TEST_SUITE_P(table, help_other_line, ::testing::ValuesIn(other_line_cases),
                         [](const auto &info) { return case_name(info.param.label, info.param.program); });

} // namespace
