// fanout as its users meet it: run in a private directory, judged by its exit
// status, its standard error byte for byte and every file it leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr size_t BUFFER_SIZE = 512;
constexpr int NUM_ASYNC_IO = 5;
// A source large enough that io_uring hands some of its writes to workers;
// each one it cannot start a worker for costs the kernel a few retries.
constexpr size_t WORKER_SOURCE_SIZE = size_t{64} * 1024;

size_t chunks_of(size_t size)
{
    return (size + BUFFER_SIZE - 1) / BUFFER_SIZE;
}

std::vector<std::string> expected_files(const std::string &source, int copies)
{
    std::vector<std::string> names = {source};
    for (int i = 0; i < copies; ++i)
        names.push_back(source + "." + std::to_string(i));
    std::sort(names.begin(), names.end());
    return names;
}

// The trace of a successful run: one line per pass, each naming the
// requests it examined in wait-list order (reads, then writes), one "R" per
// chunk and one "W" per chunk and copy (more where writes came back short).
void expect_trace(const std::string &err, int copies, size_t chunks, bool exact_writes = true)
{
    if (chunks == 0) {
        EXPECT_EQ(err, "\n");
        return;
    }
    ASSERT_FALSE(err.empty());
    ASSERT_EQ(err.back(), '\n') << "trace does not end with a newline";
    size_t reads_done = 0, writes_done = 0, start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        std::string line = err.substr(start, end - start);
        start = end + 1;
        ASSERT_FALSE(line.empty()) << "a pass that examined no request";
        size_t reads = line.find_first_not_of("rR");
        if (reads == std::string::npos)
            reads = line.size();
        ASSERT_EQ(line.find_first_not_of("wW", reads), std::string::npos)
            << "unexpected character or order in trace line: " << line;
        EXPECT_LE(reads, size_t{NUM_ASYNC_IO}) << line;
        EXPECT_LE(line.size() - reads, size_t(NUM_ASYNC_IO) * copies) << line;
        reads_done += std::count(line.begin(), line.end(), 'R');
        writes_done += std::count(line.begin(), line.end(), 'W');
    }
    EXPECT_EQ(reads_done, chunks);
    if (exact_writes)
        EXPECT_EQ(writes_done, chunks * copies);
    else
        EXPECT_GE(writes_done, chunks * copies);
    EXPECT_EQ(err[err.size() - 2], 'W') << "the last pass must handle the last write";
}

// Every copy of `source` in `where` exists and holds exactly its bytes.
void expect_copies_in(const temp_dir &where, const std::string &source, int copies)
{
    std::string content = read_file(where / source);
    for (int i = 0; i < copies; ++i) {
        std::string copy = where / (source + "." + std::to_string(i));
        ASSERT_TRUE(exists(copy)) << copy;
        std::string got = read_file(copy);
        ASSERT_EQ(got.size(), content.size()) << copy;
        ASSERT_TRUE(got == content) << copy << " differs from the source";
    }
}

bool hard_open_file_limit_allows(rlim_t files)
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= files;
}

class fanout_fixture {
protected:
    temp_dir dir;

    run_result fanout(const std::string &program, const std::vector<std::string> &args,
                      run_options options = {})
    {
        options.cwd = dir.path();
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, options);
    }

    void expect_copies(const std::string &source, int copies)
    {
        expect_copies_in(dir, source, copies);
    }
};

// ---------------------------------------------------------------------------
// Real runs, against each build of the program.

const tested_program fanout_layers[] = {{FANOUT_BIN}, {FANOUT_POSIX_BIN}};

class fanout_program : public fanout_fixture, public ::testing::TestWithParam<tested_program> {
protected:
    run_result fanout(const std::vector<std::string> &args, const run_options &options = {})
    {
        return fanout_fixture::fanout(GetParam(), args, options);
    }
};

struct copy_case {
    size_t size;
    int copies;
};

void PrintTo(const std::tuple<tested_program, copy_case> &param, std::ostream *os)
{
    const auto &[program, c] = param;
    *os << program.name() << ", " << describe_size(c.size) << ", " << c.copies
        << (c.copies == 1 ? " copy" : " copies");
}

class fanout_copies : public fanout_fixture,
                      public ::testing::TestWithParam<std::tuple<tested_program, copy_case>> {};

TEST_P(fanout_copies, every_copy_is_identical_with_mode_0644)
{
    const auto &[program, c] = GetParam();
    write_file(dir / "src", random_bytes(c.size, static_cast<unsigned>(c.size)));
    // A leftover copy longer than the source must be truncated, not kept.
    write_file(dir / "src.0", std::string(c.size + 700, 'x'));

    run_result r = fanout(program, {std::to_string(c.copies), "src"});

    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "");
    expect_trace(r.err, c.copies, chunks_of(c.size));
    EXPECT_EQ(list_dir(dir.path()), expected_files("src", c.copies));
    expect_copies("src", c.copies);
    for (int i = 0; i < c.copies; ++i)
        ASSERT_EQ(file_mode(dir / ("src." + std::to_string(i))), 0644u);
}

const copy_case copy_cases[] = {
    {0, 1},      {0, 2},         {0, 200},        {1, 1},       {1, 2},     {1, 200},
    {511, 1},    {511, 2},       {512, 1},        {512, 2},     {512, 200}, {513, 1},
    {513, 2},    {513, 200},     {2560, 1},       {2560, 2},    {2560, 200}, {2561, 1},
    {2561, 2},   {2561, 200},    {1048576 + 77, 1}, {1048576 + 77, 2}, {1048576 + 77, 200},
    {3 * 1048576 + 333, 1},      {3 * 1048576 + 333, 2},        {3 * 1048576 + 333, 16},
};

std::string copy_case_name(const ::testing::TestParamInfo<std::tuple<tested_program, copy_case>> &info)
{
    const auto &[program, c] = info.param;
    return program.name() + "_size" + std::to_string(c.size) + "_n" + std::to_string(c.copies);
}

INSTANTIATE_TEST_SUITE_P(table, fanout_copies,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(copy_cases)),
                         copy_case_name);

TEST_P(fanout_program, usage_without_two_arguments)
{
    write_file(dir / "src", "data");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"3"}}) {
        run_result r = fanout(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Usage: ") + GetParam().path +
                             " number_of_copies source_file_name\n");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"src"});
    }
}

TEST_P(fanout_program, count_that_is_not_positive_is_refused_before_opening_the_source)
{
    // The source is missing: had it been opened, the open error would show.
    for (const char *count : {"0", "-2", "abc", "", "-99999999999999999999"}) {
        run_result r = fanout({count, "missing"});
        EXPECT_EQ(r.status, 1) << count;
        EXPECT_EQ(r.err, "Number of copies must be > 0\n") << count;
        EXPECT_TRUE(list_dir(dir.path()).empty()) << count;
    }
}

TEST_P(fanout_program, count_too_large_is_refused_not_wrapped)
{
    write_file(dir / "src", "data");
    // atoi would turn the first into 2 and the second into a negative number.
    for (const char *count : {"4294967298", "2147483648", "99999999999999999999", "429496729"}) {
        run_result r = fanout({count, "src"});
        EXPECT_EQ(r.status, 1) << count;
        EXPECT_EQ(r.err, "Number of copies must be at most 429496728\n") << count;
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"src"}) << count;
    }
}

TEST_P(fanout_program, count_takes_the_leading_integer)
{
    write_file(dir / "src", random_bytes(1500, 7));
    run_result r = fanout({"3x", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_trace(r.err, 3, chunks_of(1500));
    EXPECT_EQ(list_dir(dir.path()), expected_files("src", 3));
    expect_copies("src", 3);
}

// A directory as the source is refused before any read, so the failed read
// is made by failing the platform layer's pread in its worker threads.  The
// first pread, the one-byte read at the measured end, is left to succeed,
// and strace counts calls thread by thread, so a worker's first read may
// succeed too.
TEST_P(fanout_program, read_that_completes_with_an_error)
{
    if (GetParam().path != std::string(FANOUT_POSIX_BIN))
        GTEST_SKIP() << "io_uring's reads make no system call that strace could fail";
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_file(dir / "src", random_bytes(3000, 4));
    run_options options;
    options.cwd = dir.path();
    // Only the reads of the source: the dynamic loader's come first.
    run_result r = run({"strace", "-f", "-qq", "-o", "/dev/null", "-P", dir / "src", "-e",
                        "trace=pread64", "-e", "inject=pread64:error=EIO:when=2+", "--", GetParam(), "2",
                        "src"},
                       options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("[rRwW\n]*RError in async read I/O processing \\(5\\): "
                          "Input/output error\n")))
        << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"src", "src.0", "src.1"}));
}

TEST_P(fanout_program, write_that_completes_with_an_error)
{
    write_file(dir / "src", random_bytes(1200, 5));
    // A device node of its own: a symbolic link at a copy's name is refused.
    if (mknod((dir / "src.1").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
    run_result r = fanout({"2", "src"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("[rRwW\n]*WError in async write I/O processing \\(28\\): "
                          "No space left on device\n")))
        << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"src", "src.0", "src.1"}));
}

TEST_P(fanout_program, source_that_cannot_be_examined)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_file(dir / "src", "data");
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {GetParam(), "2", "src"};
    int call = strace_call_number(argv, "newfstatat", "openat(AT_FDCWD, \"src\"", "newfstatat(",
                                  options);
    if (call == 0)
        GTEST_SKIP() << "fstat of the source is not a newfstatat call here";
    for (const char *copy : {"src.0", "src.1"})
        ASSERT_EQ(unlink((dir / copy).c_str()), 0) << "left by the counting run";
    run_result r = run_with_fault(argv, "newfstatat", "EIO", std::to_string(call), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot stat source file: Input/output error\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"src"});
}

TEST_P(fanout_program, out_of_memory_creates_nothing)
{
    std::ifstream policy("/proc/sys/vm/overcommit_memory");
    int mode = 1;
    policy >> mode;
    if (mode == 1)
        GTEST_SKIP() << "memory is overcommitted without limit, so the allocation would succeed";
    write_file(dir / "src", "data");
    run_options options;
    options.env = {{"ASAN_OPTIONS", "allocator_may_return_null=1"}};
    // The largest count accepted needs hundreds of GiB of records.
    run_result r = fanout({"429496728", "src"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "malloc failed\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"src"});
}

TEST_P(fanout_program, more_copies_than_the_soft_open_file_limit)
{
    if (!hard_open_file_limit_allows(3100))
        GTEST_SKIP() << "the hard limit on open files is below 3100";
    write_file(dir / "src", random_bytes(1000, 13));
    run_options options;
    options.nofile_soft = 1024;
    run_result r = fanout({"3000", "src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 500);
    EXPECT_EQ(list_dir(dir.path()).size(), 3001u);
    expect_copies("src", 3000);
}

// Where even the hard limit leaves too few descriptors, the run is refused
// before any copy is created, with the largest count that fits; that count
// works, and one more does not.
TEST_P(fanout_program, more_copies_than_the_hard_open_file_limit)
{
    write_file(dir / "src", random_bytes(1000, 17));
    run_options options;
    options.nofile_soft = 100;
    options.nofile_hard = 100;
    // With every descriptor taken, LeakSanitizer (in sanitizer builds)
    // could not read /proc at exit and would add its own complaint.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    run_result r = fanout({"300", "src"}, options);
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.err, m, std::regex("Number of copies must be at most ([0-9]+) \\(open-file limit 100\\)\n")))
        << r.err;
    EXPECT_EQ(list_dir(dir.path()), expected_files("src", 0));
    int most = std::stoi(m[1]);
    EXPECT_GT(most, 80);
    EXPECT_LT(most, 97);

    run_result over = fanout({std::to_string(most + 1), "src"}, options);
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, r.err);
    EXPECT_EQ(list_dir(dir.path()), expected_files("src", 0));

    run_result fits = fanout({std::to_string(most), "src"}, options);
    ASSERT_EQ(fits.status, 0) << fits.err.substr(0, 500);
    expect_trace(fits.err, most, chunks_of(1000));
    EXPECT_EQ(list_dir(dir.path()), expected_files("src", most));
    expect_copies("src", most);
}

// Started with standard descriptors closed, the program would be given its
// own files under those numbers and write its trace or reports into a copy.
TEST_P(fanout_program, closed_standard_descriptors_never_receive_output)
{
    for (const closed_fds_case &c : closed_fds_cases) {
        temp_dir case_dir;
        write_file(case_dir / "src", random_bytes(3000, 91));
        run_options options;
        options.cwd = case_dir.path();
        options.closed_fds = c.fds;
        run_result r = run({GetParam(), "3", "src"}, options);
        ASSERT_EQ(r.status, 0) << c.shell << ": " << r.err;
        if (c.fds.back() != 2)
            expect_trace(r.err, 3, chunks_of(3000));
        EXPECT_EQ(list_dir(case_dir.path()), expected_files("src", 3)) << c.shell;
        ASSERT_NO_FATAL_FAILURE(expect_copies_in(case_dir, "src", 3)) << c.shell;

        // A failure report must not land in the source or a copy.
        temp_dir fail_dir;
        std::string content = random_bytes(3000, 92);
        write_file(fail_dir / "src", content);
        ASSERT_EQ(mkdir((fail_dir / "src.1").c_str(), 0755), 0);
        options.cwd = fail_dir.path();
        r = run({GetParam(), "3", "src"}, options);
        EXPECT_EQ(r.status, 1) << c.shell;
        if (c.fds.back() != 2) {
            EXPECT_EQ(r.err, "Copy file src.1 is a directory\n") << c.shell;
        }
        EXPECT_FALSE(exists(fail_dir / "src.0")) << c.shell;
        EXPECT_TRUE(read_file(fail_dir / "src") == content) << c.shell;
    }
}

// Stopped and continued (Ctrl-Z and fg, a debugger attaching), the run
// carries on: the wait it was in is not a failure.
TEST_P(fanout_program, stopped_and_continued_mid_run)
{
    constexpr size_t size = size_t{64} * 1048576;
    write_file(dir / "src", random_bytes(size, 93));
    run_options options;
    options.cwd = dir.path();
    running_program program = start_program({GetParam(), "2", "src"}, options);
    int stops = 0;
    for (int i = 0; i < 12; ++i) {
        usleep(15000);
        if (kill(program.pid, SIGSTOP) != 0)
            break;
        siginfo_t info{};
        // WNOWAIT leaves an exit to finish_program.
        if (waitid(P_PID, static_cast<id_t>(program.pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
            info.si_code != CLD_STOPPED)
            break;
        ++stops;
        usleep(5000);
        kill(program.pid, SIGCONT);
    }
    run_result r = finish_program(program);
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_GE(stops, 6) << "the run ended before it could be stopped often";
    expect_trace(r.err, 2, chunks_of(size));
    expect_copies("src", 2);
}

TEST_P(fanout_program, strace_attached_and_detached_mid_run)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    constexpr size_t size = size_t{64} * 1048576;
    write_file(dir / "src", random_bytes(size, 94));
    run_options options;
    options.cwd = dir.path();
    // LeakSanitizer cannot work in a traced process; strace may still be
    // detaching when the run ends.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    running_program program = start_program({GetParam(), "2", "src"}, options);
    usleep(50000);
    running_program tracer =
        start_program({"strace", "-qq", "-o", "/dev/null", "-p", std::to_string(program.pid)});
    usleep(300000);
    kill(tracer.pid, SIGINT);
    run_result traced = finish_program(tracer);
    run_result r = finish_program(program);
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_EQ(traced.err, "") << "strace could not attach";
    expect_trace(r.err, 2, chunks_of(size));
    expect_copies("src", 2);
}

// glibc's aio_suspend puts arrays as long as the wait list on the stack;
// 6000 copies make a list of 30005 entries, over 1 MiB of them.
TEST_P(fanout_program, many_copies_on_the_platform_layer_under_a_small_stack)
{
    if (!hard_open_file_limit_allows(6100))
        GTEST_SKIP() << "the hard limit on open files is below 6100";
    write_file(dir / "src", random_bytes(3000, 96));
    run_options options;
    options.cwd = dir.path();
    options.stack_soft = 1024 * 1024;
    run_result r = run({NO_URING_LAUNCHER_BIN, "38", GetParam(), "6000", "src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    expect_trace(r.err, 6000, chunks_of(3000));
    EXPECT_EQ(list_dir(dir.path()).size(), 6001u);
    expect_copies("src", 6000);
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_program, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// What fanout refuses before it creates a copy, and where it copies as cp
// would: one row per case, each run through each build of the program.

constexpr size_t REFUSAL_SOURCE_SIZE = 3000;

// A row's run: prepare() fills in the command and options, or says why the
// row cannot be run here.
struct refusal_run {
    const temp_dir &dir;
    std::string program;
    std::vector<std::string> argv;
    run_options options;
    std::string source = "src";  // checked unchanged afterwards; "" for none
    std::unique_ptr<throwaway_user> user;
    std::unique_ptr<copies_for_others> copies;  // of the programs the user runs
    std::string launcher = NO_URING_LAUNCHER_BIN;
};

enum class expected_output {
    exact,            // standard error is `err`, byte for byte
    trace,            // standard error is the trace of a complete run
    trace_on_stdout,  // the same, passed on through a pipe to standard output
};

// In the order a row reads, not the one that packs best.
struct refusal_case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char *name;
    std::function<std::string(refusal_run &)> prepare;
    int status;
    expected_output output;
    std::string err;
    int copies;  // src.0 to src.<copies - 1> exist afterwards; exact when status is 0
    std::vector<std::string> other_files;  // besides src and the copies
    mode_t copy_mode = 0644;  // of the copies the run creates
    std::function<void(const temp_dir &)> also = nullptr;
    int existing_copy = -1;   // a copy that was there before, whose mode `also` checks
};

void PrintTo(const std::tuple<tested_program, refusal_case> &param, std::ostream *os)
{
    *os << std::get<0>(param).name() << ", " << std::get<1>(param).name;
}

// The command line fanout gets from a shell: `script` runs with $0 the
// program under test.
std::vector<std::string> shell(const std::string &program, const std::string &script)
{
    return {"bash", "-c", script, program};
}

std::string as_throwaway_user(refusal_run &r)
{
    r.user = std::make_unique<throwaway_user>();
    if (!r.user->unavailable().empty())
        return r.user->unavailable();
    r.copies = std::make_unique<copies_for_others>(std::vector<std::string>{r.program, r.launcher});
    if (!r.copies->unavailable().empty())
        return r.copies->unavailable();
    if (std::string why = unreachable_by_others(r.dir.path()); !why.empty())
        return why;
    r.program = r.copies->of(r.program);
    r.launcher = r.copies->of(r.launcher);
    chmod(r.dir.path().c_str(), 0777);
    // Worth the I/O workers: a source of some chunks' worth on each side.
    write_file(r.dir / "src", random_bytes(WORKER_SOURCE_SIZE, 23));
    r.options.uid = r.user->uid();
    return "";
}

// `fanout 3 src` as a throwaway user, under a launcher whose seccomp filter
// refuses io_uring_enter with the errno numbered `error`.
std::function<std::string(refusal_run &)> io_uring_enter_refused_with(const char *error)
{
    return [error](refusal_run &r) {
        std::string why = as_throwaway_user(r);
        r.argv = {r.launcher, "--enter", error, r.program, "3", "src"};
        return why;
    };
}

// The program run by a shell as `script` says ($0 is the program).
std::function<std::string(refusal_run &)> in_shell(const char *script)
{
    return [script](refusal_run &r) {
        r.argv = shell(r.program, script);
        return std::string();
    };
}

// The check of a row whose standard error was the copy `name`, made empty
// by the shell's redirection: the refusal wrote nothing into it.
std::function<void(const temp_dir &)> copy_holds_no_report(const char *name)
{
    return [name](const temp_dir &dir) {
        EXPECT_EQ(read_file(dir / name), "");
    };
}

// `fanout 2 src` with the source's permission bits set to `mode` first.
std::function<std::string(refusal_run &)> source_of_mode(mode_t mode)
{
    return [mode](refusal_run &r) {
        chmod((r.dir / "src").c_str(), mode);
        r.argv = {r.program, "2", "src"};
        return std::string();
    };
}


const refusal_case refusal_cases[] = {
    {"standard error appended to the source",
     in_shell("exec \"$0\" 2 src 2>>src"),
     1, expected_output::exact, "", 0, {}},
    {"standard error is copy 0",
     in_shell("exec \"$0\" 3 src 2>src.0"),
     1, expected_output::exact, "", 0, {"src.0"}, 0644,
     copy_holds_no_report("src.0")},
    {"standard error is the last copy",
     in_shell("exec \"$0\" 3 src 2>src.2"),
     1, expected_output::exact, "", 0, {"src.2"}, 0644,
     copy_holds_no_report("src.2")},
    {"standard error appended to an existing copy",
     [](refusal_run &r) {
         write_file(r.dir / "src.1", "the copy's own line\n");
         r.argv = shell(r.program, "exec \"$0\" 3 src 2>>src.1");
         return std::string();
     },
     1, expected_output::exact, "", 0, {"src.1"}, 0644,
     [](const temp_dir &dir) { EXPECT_EQ(read_file(dir / "src.1"), "the copy's own line\n"); }},
    {"standard error to /dev/null",
     in_shell("exec \"$0\" 3 src 2>/dev/null"),
     0, expected_output::exact, "", 3, {}},
    {"standard error to a pipe",
     in_shell("set -o pipefail; \"$0\" 3 src 2>&1 | cat"),
     0, expected_output::trace_on_stdout, "", 3, {}},
    {"80 inherited descriptors under a soft limit of 256",
     [](refusal_run &r) {
         if (!hard_open_file_limit_allows(1000))
             return std::string("the hard limit on open files is below 1000");
         r.argv = shell(r.program, "ulimit -Sn 256; for i in $(seq 80); do exec {fd}</dev/null; "
                                   "done; exec \"$0\" 500 src");
         return std::string();
     },
     0, expected_output::trace, "", 500, {}},
    {"an ordinary user with no process to spare",
     [](refusal_run &r) {
         if (!FANOUT_HAS_URING || r.program != FANOUT_BIN)
             return std::string("only the io_uring layer runs without threads of its own");
         std::string why = as_throwaway_user(r);
         r.options.nproc = 1;
         // LeakSanitizer's check at exit runs on a thread of its own, which
         // the limit refuses.
         r.options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
         r.argv = {r.program, "2", "src"};
         return why;
     },
     0, expected_output::trace, "", 2, {}},
    {"io_uring_enter refused with EPERM", io_uring_enter_refused_with("1"),
     0, expected_output::trace, "", 3, {}},
    {"io_uring_enter refused with ENOSYS", io_uring_enter_refused_with("38"),
     0, expected_output::trace, "", 3, {}},
    {"a source of mode 0600", source_of_mode(0600), 0, expected_output::trace, "", 2, {}, 0600},
    {"a source of mode 0640", source_of_mode(0640), 0, expected_output::trace, "", 2, {}, 0640},
    {"a source of mode 0644", source_of_mode(0644), 0, expected_output::trace, "", 2, {}, 0644},
    {"a source of mode 0775", source_of_mode(0775), 0, expected_output::trace, "", 2, {}, 0755},
    {"an existing copy keeps its mode",
     [](refusal_run &r) {
         chmod((r.dir / "src").c_str(), 0600);
         write_file(r.dir / "src.1", "old");
         chmod((r.dir / "src.1").c_str(), 0664);
         r.argv = {r.program, "2", "src"};
         return std::string();
     },
     0, expected_output::trace, "", 2, {}, 0600,
     [](const temp_dir &dir) { EXPECT_EQ(file_mode(dir / "src.1"), 0664u); }, 1},
};

class fanout_refusals : public fanout_fixture,
                        public ::testing::TestWithParam<std::tuple<tested_program, refusal_case>> {};

TEST_P(fanout_refusals, exit_status_report_source_and_copies)
{
    const auto &[program, c] = GetParam();
    write_file(dir / "src", random_bytes(REFUSAL_SOURCE_SIZE, 21));
    refusal_run setup{dir, program.path, {}, {}, "src", nullptr, nullptr, NO_URING_LAUNCHER_BIN};
    if (std::string why = c.prepare(setup); !why.empty())
        GTEST_SKIP() << why;
    std::string source = setup.source.empty() ? "" : read_file(dir / setup.source);
    setup.options.cwd = dir.path();
    setup.options.time_limit = 60;

    run_result r = run(setup.argv, setup.options);

    ASSERT_EQ(r.status, c.status) << r.err.substr(0, 500);
    size_t chunks = chunks_of(source.size());
    switch (c.output) {
    case expected_output::exact:
        EXPECT_EQ(r.err, c.err);
        break;
    case expected_output::trace:
        expect_trace(r.err, c.copies, chunks);
        break;
    case expected_output::trace_on_stdout:
        EXPECT_EQ(r.err, "");
        expect_trace(r.out, c.copies, chunks);
        break;
    }
    if (!setup.source.empty()) {
        EXPECT_TRUE(read_file(dir / setup.source) == source) << "the source changed";
    }
    std::vector<std::string> files = expected_files("src", c.copies);
    files.insert(files.end(), c.other_files.begin(), c.other_files.end());
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    EXPECT_EQ(list_dir(dir.path()), files);
    if (c.status == 0) {
        expect_copies("src", c.copies);
        for (int i = 0; i < c.copies; ++i) {
            std::string copy = dir / ("src." + std::to_string(i));
            if (i != c.existing_copy) {
                EXPECT_EQ(file_mode(copy), c.copy_mode) << copy;
            }
        }
    }
    if (c.also)
        c.also(dir);
}

INSTANTIATE_TEST_SUITE_P(table, fanout_refusals,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(refusal_cases)),
                         [](const auto &info) {
                             return gtest_case_name(std::get<0>(info.param).name() + "_" +
                                                    std::get<1>(info.param).name);
                         });

// ---------------------------------------------------------------------------
// Runs on the scripted layer, whose completion order the test chooses.

class fanout_scripted : public fanout_fixture, public ::testing::Test {
protected:
    run_result scripted(const std::string &script, const std::vector<std::string> &args)
    {
        run_options options;
        options.env = {{"FANOUT_SCRIPT", script}};
        return fanout(FANOUT_SCRIPTED_BIN, args, options);
    }
};

TEST_F(fanout_scripted, trace_of_two_copies_of_1200_bytes)
{
    write_file(dir / "notes.txt", random_bytes(1200, 1));
    // Wait-list entries: reads 0-4, writes to copy 0 at 5-9, to copy 1 at 10-14.
    run_result r = scripted("order=1,2/0,11,12/5,6,10/7", {"2", "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "rRRwwww\nRwwwwWW\nWWwW\nW\n");
    EXPECT_EQ(list_dir(dir.path()), expected_files("notes.txt", 2));
    expect_copies("notes.txt", 2);
}

TEST_F(fanout_scripted, ownership_rules_hold_in_random_completion_orders)
{
    std::mt19937 gen(2026);
    for (unsigned seed = 1; seed <= 60; ++seed) {
        int copies = 1 + static_cast<int>(seed % 4);
        size_t size = gen() % 9000;
        temp_dir case_dir;
        write_file(case_dir / "src", random_bytes(size, seed));
        run_options options;
        options.cwd = case_dir.path();
        options.env = {{"FANOUT_SCRIPT", "seed=" + std::to_string(seed)}};
        run_result r = run({FANOUT_SCRIPTED_BIN, std::to_string(copies), "src"}, options);
        ASSERT_EQ(r.status, 0) << "seed " << seed << ": " << r.err;
        expect_trace(r.err, copies, chunks_of(size));
        ASSERT_NO_FATAL_FAILURE(expect_copies_in(case_dir, "src", copies)) << "seed " << seed;
    }
}

TEST_F(fanout_scripted, short_writes_are_finished_before_the_buffer_is_reused)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        temp_dir case_dir;
        size_t size = 600 * seed + 13;
        write_file(case_dir / "src", random_bytes(size, seed));
        run_options options;
        options.cwd = case_dir.path();
        options.env = {{"FANOUT_SCRIPT", "shortwrite;seed=" + std::to_string(seed)}};
        run_result r = run({FANOUT_SCRIPTED_BIN, "3", "src"}, options);
        ASSERT_EQ(r.status, 0) << "seed " << seed << ": " << r.err;
        expect_trace(r.err, 3, chunks_of(size), false);
        ASSERT_NO_FATAL_FAILURE(expect_copies_in(case_dir, "src", 3)) << "seed " << seed;
    }
}

TEST_F(fanout_scripted, source_that_shrinks_while_copied_fails)
{
    write_file(dir / "src", random_bytes(3000, 2));
    // Cut to 1000 bytes: chunk 0 still arrives whole, chunk 1 short (and
    // is asked for the rest), chunk 2 finds the end of the file.
    run_result r = scripted("shrink=1000", {"2", "src"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "RRRSource file shrank while being copied\n");
}

TEST_F(fanout_scripted, failed_submissions_and_waits)
{
    struct failure_case {
        const char *script;
        const char *err;
    };
    const failure_case cases[] = {
        {"failread=1", "aio_read failed: Resource temporarily unavailable\n"},
        {"order=0/5,10;failread=6",
         "Rrrrrww\nrrrrWWaio_read failed: Resource temporarily unavailable\n"},
        {"order=0,1,2;failwrite=3", "RRaio_write failed: Resource temporarily unavailable\n"},
        {"failsuspend=1", "aio_suspend: Interrupted system call\n"},
        {"order=0,1,2;failsuspend=2", "RRRrrwwwwww\naio_suspend: Interrupted system call\n"},
    };
    for (const failure_case &c : cases) {
        temp_dir case_dir;
        write_file(case_dir / "src", random_bytes(3000, 9));
        run_options options;
        options.cwd = case_dir.path();
        options.env = {{"FANOUT_SCRIPT", c.script}};
        run_result r = run({FANOUT_SCRIPTED_BIN, "2", "src"}, options);
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
        EXPECT_EQ(list_dir(case_dir.path()), expected_files("src", 2)) << c.script;
    }
}

// ---------------------------------------------------------------------------
// The choice of I/O layer at start-up.

class fanout_layer_choice : public fanout_fixture, public ::testing::Test {
protected:
    // argv run in dir under strace, which records its io_uring calls in log.
    run_result trace_ring_calls(const std::vector<std::string> &argv, std::string &log)
    {
        std::string log_path = dir / "trace.log";
        std::vector<std::string> traced = {"strace", "-f", "-qq", "-e",
                                           "trace=io_uring_setup,io_uring_enter", "-o", log_path};
        traced.insert(traced.end(), argv.begin(), argv.end());
        run_options options;
        options.cwd = dir.path();
        run_result r = run(traced, options);
        log = exists(log_path) ? read_file(log_path) : "";
        return r;
    }
};

TEST_F(fanout_layer_choice, uses_io_uring_where_the_kernel_allows)
{
    if (!FANOUT_HAS_URING)
        GTEST_SKIP() << "fanout was built without liburing";
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_file(dir / "src", random_bytes(5000, 71));
    std::string log;
    run_result r = trace_ring_calls({FANOUT_BIN, "2", "src"}, log);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!std::regex_search(log, std::regex("io_uring_setup\\(.*\\) = [0-9]+\\n")))
        GTEST_SKIP() << "the kernel refuses io_uring here: " << log.substr(0, 300);
    EXPECT_NE(log.find("io_uring_enter("), std::string::npos) << log;
    expect_copies("src", 2);
}

// Under a seccomp filter that refuses io_uring_setup, as container runtimes
// often install, the run falls back to the platform's AIO and still succeeds.
TEST_F(fanout_layer_choice, falls_back_when_io_uring_is_refused)
{
    for (const char *error : {"38" /* ENOSYS */, "1" /* EPERM */}) {
        temp_dir case_dir;
        size_t size = 3 * 1048576 + 1001;
        write_file(case_dir / "src", random_bytes(size, 72));
        run_options options;
        options.cwd = case_dir.path();
        run_result r = run({NO_URING_LAUNCHER_BIN, error, FANOUT_BIN, "3", "src"}, options);
        ASSERT_EQ(r.status, 0) << r.err.substr(0, 500);
        expect_trace(r.err, 3, chunks_of(size));
        ASSERT_NO_FATAL_FAILURE(expect_copies_in(case_dir, "src", 3)) << "errno " << error;
        EXPECT_EQ(list_dir(case_dir.path()), expected_files("src", 3));
    }
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed, so the refused setup cannot be seen";
    write_file(dir / "src", random_bytes(2000, 73));
    std::string log;
    run_result r = trace_ring_calls({NO_URING_LAUNCHER_BIN, "38", FANOUT_BIN, "1", "src"}, log);
    ASSERT_EQ(r.status, 0) << r.err;
    if (FANOUT_HAS_URING) {
        EXPECT_NE(log.find("ENOSYS"), std::string::npos) << "io_uring_setup was not tried:\n" << log;
    }
    EXPECT_EQ(log.find("io_uring_enter("), std::string::npos) << "a ring was used:\n" << log;
}

} // namespace
