// exchange_blocking and exchange as their users meet them: the contents
// and lengths swapped for each pair of sizes and layouts, and the
// refusals, against both programs.
#include "exchange_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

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

TEST_P(exchange_program, directory_is_not_a_regular_file)
{
    write_pair();
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"a", "d"}, {"d", "a"}}) {
        run_result r = exchange(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: d is not a regular file\n");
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

// Standard error appended to one of the files: a report would be written
// into the user's data, so the run is refused before anything changes, and
// nothing is written anywhere.
TEST_P(exchange_program, standard_error_into_either_file_is_refused)
{
    for (const char *redirect : {"2>>a", "2>>b", "2>a2"}) {
        write_pair();
        ASSERT_EQ(link((dir / "a").c_str(), (dir / "a2").c_str()), 0);
        run_result r = exchange_fixture::exchange(
            "bash", {"-c", "exec " + std::string(GetParam().path) + " a b " + redirect});
        EXPECT_EQ(r.status, 1) << redirect;
        EXPECT_EQ(r.err, "") << redirect;
        ASSERT_EQ(unlink((dir / "a2").c_str()), 0);
        if (std::string(redirect) == "2>a2")
            a_content.clear();  // the shell cut the file before the program ran
        expect_pair_untouched();
        a_content = random_bytes(3 * MiB + 5, 21);
    }
}

// A socket and a directory are refused with the same line as a FIFO,
// before either file is opened for writing.
TEST_P(exchange_program, socket_is_not_a_regular_file)
{
    write_pair();
    int sock = bind_unix_socket(dir / "sock");
    ASSERT_GE(sock, 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"a", "sock"}, {"sock", "b"}}) {
        run_result r = exchange(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: sock is not a regular file\n");
    }
    close(sock);
    expect_pair_untouched();
}

// A write that writes nothing and reports no error would be retried for
// ever: it fails as a full disk, and the files are put back.
TEST_P(exchange_program, write_of_nothing_fails_as_a_full_disk)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_pair();
    // exchange copies in the kernel; where the kernel refuses, it writes
    // with pwrite.
    bool positional = std::string(GetParam().path) == EXCHANGE_BIN;
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 60;
    std::vector<std::string> injections = {positional ? "pwrite64:retval=0:when=1" : "write:retval=0:when=1"};
    if (positional)
        injections.push_back("copy_file_range:error=EXDEV");
    run_result r = run_with_injections({GetParam().path, "a", "b"}, injections, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: write (28; No space left on device)\n");
    expect_pair_untouched();
}

// One file named twice keeps its holes, blocks and times.
TEST_P(exchange_program, same_file_named_twice_keeps_its_holes_and_times)
{
    std::string content = make_layout(dir / "s", {4 * MiB, {{MiB, 64 * KiB}}}, 5);
    struct stat before, after;
    ASSERT_EQ(stat((dir / "s").c_str(), &before), 0);
    usleep(20000);
    run_result r = exchange({"s", "s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(stat((dir / "s").c_str(), &after), 0);
    EXPECT_TRUE(read_file(dir / "s") == content);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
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
// The report is one write: a reader never sees half a line, and a write
// that fails loses the line whole, the exit status still saying why.
TEST_P(exchange_program, report_is_written_in_one_call)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_pair();
    run_options options;
    options.cwd = dir.path();
    std::vector<traced_call> writes = strace_calls({GetParam(), "missing", "b"}, {"write"}, "missing", options);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].line.rfind("write(2, \"ERROR: open (2; No", 0), 0u) << writes[0].line;
    EXPECT_EQ(writes[0].line.substr(writes[0].line.size() - 5), " = 43") << writes[0].line;

    run_result r = run_with_fault({GetParam(), "missing", "b"}, "write", "EIO", "1", options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    expect_pair_untouched();
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_program, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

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

} // namespace
