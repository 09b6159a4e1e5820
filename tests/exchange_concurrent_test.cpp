// Another process changes a file while it is being exchanged: a cut or an
// append is reported, and appended bytes are kept after the file's own.
#include "exchange_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace {

// Another process changes the longer file part-way, while the program is
// stopped just before one of its writes.
struct change_case {
    tested_program program;
    const char *stop_before;  // the call, as the stopping shim counts it
    const char *err;
    std::string changed = "a";  // the file another process changes
    bool put_back = false;      // the cut took nothing that only it held
};

void PrintTo(const change_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << c.changed << " changed before " << c.stop_before;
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
    const std::string &changed = GetParam().changed;
    run_result r = run_changed_part_way(
        [&] { EXPECT_EQ(truncate((dir / changed).c_str(), 512 * KiB), 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    // Put back: the other file whole, the cut one its own bytes up to where
    // the second line says the cut took the rest.
    std::smatch lost;
    std::string second = r.err.substr(r.err.find('\n') + 1);
    const std::string &own = changed == "a" ? a : b;
    const std::string &other = changed == "a" ? b : a;
    if (std::regex_match(second, lost, std::regex("ERROR: bytes ([0-9]+) to [0-9]+ of " + changed +
                                                  " were cut off by another process and are lost\n"))) {
        EXPECT_TRUE(read_file(dir / (changed == "a" ? "b" : "a")) == other) << "the other file changed";
        EXPECT_TRUE(read_file(dir / changed) == own.substr(0, std::stoul(lost[1]))) << "not its own bytes";
    }
    if (GetParam().put_back) {
        EXPECT_TRUE(read_file(dir / changed) == own) << "the cut file was not put back";
        EXPECT_TRUE(read_file(dir / (changed == "a" ? "b" : "a")) == other) << "the other file changed";
    }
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
    // Before the first write into b, and before the first into a.
    {EXCHANGE_BIN, "copy_file_range 3", "ERROR: a grew while being exchanged\n"},
    {EXCHANGE_BIN, "copy_file_range 8", "ERROR: a grew while being exchanged\n"},
};

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_appended_during_the_run, ::testing::ValuesIn(append_cases),
                         [](const ::testing::TestParamInfo<change_case> &info) {
                             return info.param.program.name() + "_before_" + gtest_case_name(info.param.stop_before);
                         });

// On the clone path (XFS): a line appended to either file while the
// program is stopped before its second clone (the kept file has b's bytes)
// or its last one.  The clones are undone and the line is kept after the
// file's own bytes.
struct clone_append_case {
    std::string changed;
    const char *stop_before;
};

void PrintTo(const clone_append_case &c, std::ostream *os)
{
    *os << "a line appended to " << c.changed << " before " << c.stop_before;
}

// The append is reported for the file it was made to, with nothing else
// changed: that file its own bytes and the line, the other as it was.
void expect_append_reported_and_kept(const run_result &r, const scratch_fs &fs, const std::string &changed,
                                     const std::string &a, const std::string &b)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + changed + " grew while being exchanged\n");
    EXPECT_TRUE(read_file(fs / "a") == (changed == "a" ? a + appended_line : a)) << "a";
    EXPECT_TRUE(read_file(fs / "b") == (changed == "b" ? b + appended_line : b)) << "b";
    EXPECT_EQ(list_dir(fs.root()), (std::vector<std::string>{"a", "b"}));
}

std::string clone_append_case_name(const ::testing::TestParamInfo<clone_append_case> &info)
{
    std::string name = "appended_to_" + info.param.changed + "_before_" + info.param.stop_before;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

class exchange_appended_while_cloning : public exchange_fixture,
                                        public ::testing::TestWithParam<clone_append_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_appended_while_cloning, is_reported_and_the_line_kept)
{
    if (std::string why = fs.mount(fs_kind::XFS); !why.empty())
        GTEST_SKIP() << why;
    const std::string &changed = GetParam().changed;
    std::string a = random_bytes(4 * MiB + 5, 121), b = random_bytes(MiB + 3, 122);
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    run_options options;
    options.cwd = fs.root();
    // ioctl 1 to 4 map the files' blocks (two calls a file), 5 tries
    // exchange-range, 6 keeps b, 7 clones a over b.
    bool stopped = false;
    run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, GetParam().stop_before,
                                      [&] { append_line(fs / changed); }, &stopped);
    ASSERT_TRUE(stopped) << "the program was never stopped: " << r.err;
    expect_append_reported_and_kept(r, fs, changed, a, b);
}

INSTANTIATE_TEST_SUITE_P(files, exchange_appended_while_cloning,
                         ::testing::Values(clone_append_case{"a", "ioctl 6"}, clone_append_case{"b", "ioctl 6"},
                                           clone_append_case{"b", "ioctl 4"}),
                         clone_append_case_name);

// XFS's exchange-range takes both files whole, and with them what another
// process has just appended to one of them: a line appended to a just
// before the ioctl is found past a's bytes in b right after it, and is
// still a's; one appended after it, to a file holding the other's bytes, is
// that file's.  Either is reported for the file it was appended to, and the
// undo leaves it after that file's own bytes.
class exchange_range_appended_on_xfs : public exchange_fixture,
                                       public ::testing::TestWithParam<clone_append_case> {
protected:
    scratch_fs fs{dir};
};

class exchange_range_fails_on_xfs : public exchange_fixture, public ::testing::Test {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_range_appended_on_xfs, is_reported_for_its_file_and_kept)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    if (std::string why = fs.mount(fs_kind::XFS_EXCHANGE_RANGE); !why.empty())
        GTEST_SKIP() << why;
    const std::string &changed = GetParam().changed;
    // Of one length: files of two lengths do not take exchange-range.
    std::string a = random_bytes(4 * MiB + 5, 141), b = random_bytes(4 * MiB + 5, 142);
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    run_options options;
    options.cwd = fs.root();
    // ioctl 1 to 4 map each file's blocks (two calls a file); 5 is the
    // exchange-range, which the first fsync follows.
    std::vector<traced_call> ioctls = strace_calls({EXCHANGE_BIN, "a", "b"}, {"ioctl"}, "", options);
    ASSERT_GE(ioctls.size(), 5u);
    ASSERT_NE(ioctls[4].line.find("0x58, 0x81"), std::string::npos) << ioctls[4].line;
    ASSERT_EQ(ioctls[4].line.substr(ioctls[4].line.size() - 4), " = 0") << "exchange-range refused";
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    bool stopped = false;
    run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, GetParam().stop_before,
                                      [&] { append_line(fs / changed); }, &stopped);
    ASSERT_TRUE(stopped) << "the program was never stopped: " << r.err;
    expect_append_reported_and_kept(r, fs, changed, a, b);
}

// The exchange-range call failing: it may have exchanged part of the
// extents, and another call would exchange the rest, so the run says that
// the files may be partly exchanged and undoes nothing (strace fails the
// call before the kernel sees it, so here they are as they were).
TEST_F(exchange_range_fails_on_xfs, says_the_files_may_be_partly_exchanged)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    if (std::string why = fs.mount(fs_kind::XFS_EXCHANGE_RANGE); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(2 * MiB + 9, 151), b = random_bytes(2 * MiB + 9, 152);
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    run_options options;
    options.cwd = fs.root();
    int call = strace_call_number({EXCHANGE_BIN, "a", "b"}, "ioctl", "", "0x58, 0x81", options);
    ASSERT_GT(call, 0) << "exchange-range was not tried";
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    run_result r = run_with_fault({EXCHANGE_BIN, "a", "b"}, "ioctl", "EIO", std::to_string(call), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: exchange_range (5; Input/output error); a and b may be partly exchanged\n");
    EXPECT_TRUE(read_file(fs / "a") == a && read_file(fs / "b") == b) << "changed after the call failed";
    EXPECT_EQ(list_dir(fs.root()), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(files, exchange_range_appended_on_xfs,
                         ::testing::Values(clone_append_case{"a", "ioctl 5"}, clone_append_case{"b", "ioctl 5"},
                                           clone_append_case{"a", "fsync 1"}, clone_append_case{"b", "fsync 1"}),
                         clone_append_case_name);

// The shorter file b, during the tail's copy and once it has grown by the
// tail.  exchange_blocking grows the shorter file chunk by chunk with the
// calls of its successful run alone, so a line appended between a chunk's
// read and its write is not told apart from that growth (its manual page
// says so).
const change_case shorter_append_cases[] = {
    {EXCHANGE_BIN, "copy_file_range 3", "ERROR: b grew while being exchanged\n", "b"},
    {EXCHANGE_BIN, "copy_file_range 8", "ERROR: b grew while being exchanged\n", "b"},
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
// restore reads those chunks back, finds them missing and says so;
// exchange's came before the first range was exchanged, so the files are
// put back and the second line names a's bytes that are gone.
const change_case cut_cases[] = {
    {EXCHANGE_BLOCKING_BIN, "write 3",
     "ERROR: a shrank while being exchanged\n"
     "ERROR: restoring failed too: a shrank while being exchanged; bytes 0 to 1048575 of a and b "
     "may hold each other's data; a was 4194309 bytes long, b 1048579\n"},
    // exchange: a cut before its copy into b; b cut while it takes a's
    // content, which a still holds, and b's is in the kept file; a cut
    // while it takes b's, which the kept file holds, and a's is in b.
    {EXCHANGE_BIN, "copy_file_range 3",
     "ERROR: a shrank while being exchanged\n"
     "ERROR: bytes 524288 to 4194308 of a were cut off by another process and are lost\n"},
    {EXCHANGE_BIN, "copy_file_range 4", "ERROR: b shrank while being exchanged\n", "b", true},
    {EXCHANGE_BIN, "copy_file_range 8", "ERROR: a shrank while being exchanged\n", "a", true},
    // b cut once a is being given b's content: a's first bytes were only
    // in b, so the exchange stands, a whole, and b's cut is reported.
    {EXCHANGE_BIN, "copy_file_range 8", "ERROR: b shrank while being exchanged\n", "b"},
};

INSTANTIATE_TEST_SUITE_P(programs, exchange_file_cut_during_the_run, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<change_case> &info) {
                             return info.param.program.name() + "_" + info.param.changed + "_cut_before_" +
                                    gtest_case_name(info.param.stop_before);
                         });

// A line appended to a sparse file part-way: the line follows the file's
// own bytes, and its holes are holes again (its block count as before, but
// for the line's block and some extent tree).
class exchange_sparse_file_appended : public exchange_fixture,
                                      public ::testing::TestWithParam<const char *> {};

TEST_P(exchange_sparse_file_appended, keeps_the_line_and_the_holes)
{
    std::string a = make_layout(dir / "a", restore_layout_a, 131);
    std::string b = make_layout(dir / "b", restore_layout_b, 132);
    long a_blocks = blocks_of(dir / "a");
    if (a_blocks * 512 >= static_cast<long>(a.size()))
        GTEST_SKIP() << "the filesystem of the temporary directory keeps no holes";
    run_options options;
    options.cwd = dir.path();
    bool stopped = false;
    run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, GetParam(),
                                      [&] { append_line(dir / "a"); }, &stopped);
    ASSERT_TRUE(stopped) << "the program was never stopped: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: a grew while being exchanged\n");
    EXPECT_TRUE(read_file(dir / "a") == a + appended_line) << "a is not its own bytes followed by the line";
    EXPECT_TRUE(read_file(dir / "b") == b) << "b changed";
    EXPECT_NEAR(blocks_of(dir / "a"), a_blocks + 8, METADATA_SLACK) << "a's holes";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(calls, exchange_sparse_file_appended,
                         ::testing::Values("copy_file_range 1", "copy_file_range 3", "fsync 2"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = std::string("before_") + info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// The same with the line appended once every range is exchanged, just
// before the final cuts: the undo punches again the block where the shorter
// file's bytes ended, which exchanging wrote as zeros over a hole of the
// longer file, as the completed exchange would have.  On tmpfs, whose
// files hold no extent tree, exactly: a's blocks are its own and the line's.
class exchange_sparse_file_appended_at_the_end : public exchange_fixture,
                                                 public ::testing::TestWithParam<fs_kind> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_sparse_file_appended_at_the_end, leaves_the_longer_files_holes_as_they_were)
{
    if (std::string why = fs.mount(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    // a: 3 MiB, its first 4 KiB written; b: 1.5 MiB + 77, so that b's bytes
    // end inside a block over a's hole.
    std::string a = make_layout(fs / "a", {3 * MiB, {{0, 4 * KiB}}}, 141);
    std::string b = random_bytes(3 * MiB / 2 + 77, 142);
    write_file(fs / "b", b);
    run_options options;
    options.cwd = fs.root();
    bool stopped = false;
    run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, "ftruncate 1",
                                      [&] { append_line(fs / "a"); }, &stopped);
    ASSERT_TRUE(stopped) << "the program was never stopped: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: a grew while being exchanged\n");
    EXPECT_TRUE(read_file(fs / "a") == a + appended_line) << "a is not its own bytes followed by the line";
    EXPECT_TRUE(read_file(fs / "b") == b) << "b changed";
    // What a holds, made afresh with every block of zeros a hole.
    ASSERT_EQ(run({"cp", "--sparse=always", fs / "a", fs / "made"}).status, 0);
    EXPECT_EQ(blocks_of(fs / "a"), blocks_of(fs / "made")) << "a holds a block of zeros where it had a hole";
}

INSTANTIATE_TEST_SUITE_P(filesystems, exchange_sparse_file_appended_at_the_end, ::testing::Values(fs_kind::TMPFS),
                         [](const auto &info) { return std::string("on_") + fs_name(info.param) + "_"; });

// ---------------------------------------------------------------------------
// A second run on either file of a run under way, of either program, is
// refused at once with one line naming a file the first run holds, and
// changes nothing: the first run then completes its exchange.

struct two_runs_case {
    tested_program first;
    tested_program second;
    std::vector<std::string> second_files;
};

void PrintTo(const two_runs_case &c, std::ostream *os)
{
    *os << c.first.name() << " a b, then " << c.second.name() << " " << c.second_files[0] << " "
        << c.second_files[1];
}

std::vector<two_runs_case> two_runs_cases()
{
    std::vector<two_runs_case> cases;
    for (const tested_program &first : both_programs)
        for (const tested_program &second : both_programs)
            for (const std::vector<std::string> &files :
                 {std::vector<std::string>{"a", "b"}, {"b", "a"}, {"a", "c"}, {"c", "b"}})
                cases.push_back({first, second, files});
    return cases;
}

class exchange_two_runs : public exchange_fixture, public ::testing::TestWithParam<two_runs_case> {};

TEST_P(exchange_two_runs, the_second_is_refused_and_changes_nothing)
{
    const two_runs_case &c = GetParam();
    std::string a = random_bytes(3 * MiB + 17, 81);
    std::string b = random_bytes(MiB + 5, 82);
    std::string other = random_bytes(2 * MiB, 83);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    write_file(dir / "c", other);
    // The second run takes its files' locks in inode order and is refused
    // at the first that the first run holds.
    std::vector<std::string> order = c.second_files;
    std::sort(order.begin(), order.end(),
              [&](const std::string &x, const std::string &y) { return inode_of(dir / x) < inode_of(dir / y); });
    std::string held = order[0] == "c" ? order[1] : order[0];
    run_options options;
    options.cwd = dir.path();
    run_result second;
    std::string a_then, b_then, c_then;
    bool stopped = false;
    run_result first = run_stopped_before(
        {c.first, "a", "b"}, options, "change 1",
        [&] {
            a_then = read_file(dir / "a");
            b_then = read_file(dir / "b");
            c_then = read_file(dir / "c");
            second = exchange(c.second, c.second_files);
        },
        &stopped);
    ASSERT_TRUE(stopped) << "the first run was never stopped: " << first.err;
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ERROR: " + held + " is locked by another process\n");
    EXPECT_TRUE(read_file(dir / "c") == other) << "c changed";
    EXPECT_EQ(c_then, other);
    // The first run was stopped before its first change: what the second
    // saw is the pair as it was, and the first then exchanged it whole.
    EXPECT_TRUE(a_then == a && b_then == b) << "the pair changed before the first run's first change";
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(read_file(dir / "a") == b) << "a does not hold b's former bytes";
    EXPECT_TRUE(read_file(dir / "b") == a) << "b does not hold a's former bytes";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

INSTANTIATE_TEST_SUITE_P(pairings, exchange_two_runs, ::testing::ValuesIn(two_runs_cases()),
                         [](const auto &info) {
                             const two_runs_case &c = info.param;
                             return c.first.name() + "_then_" + c.second.name() + "_" + c.second_files[0] +
                                    "_" + c.second_files[1];
                         });

} // namespace

namespace {

// A line appended to a file once the exchange is complete, just before the
// other file's final cut (so before its own cut looks at its length): kept
// after the file's new content, which the cut moves it down to follow,
// never cut off with the former tail.
class exchange_appended_before_the_final_cut : public exchange_fixture,
                                               public ::testing::TestWithParam<program_and_order> {};

TEST_P(exchange_appended_before_the_final_cut, is_kept_after_the_new_content)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const program_and_order &c = GetParam();
    std::string a = random_bytes(c.longer_first ? 3 * MiB + 5 : MiB + 3, 171);
    std::string b = random_bytes(c.longer_first ? MiB + 3 : 3 * MiB + 5, 172);
    run_options options;
    options.cwd = dir.path();
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    // In a dry run, the last ftruncate of each file is its final cut.
    std::vector<traced_call> cuts = strace_calls({c.program, "a", "b"}, {"ftruncate"}, "", options);
    size_t last[2] = {cuts.size(), cuts.size()};
    for (size_t i = 0; i < cuts.size(); ++i)
        for (int side : {0, 1})
            if (cuts[i].line.rfind(side == 0 ? "ftruncate(3," : "ftruncate(4,", 0) == 0)
                last[side] = i;
    ASSERT_LT(last[0], cuts.size()) << "no cut of a";
    ASSERT_LT(last[1], cuts.size()) << "no cut of b";
    int second = last[0] > last[1] ? 0 : 1;
    const std::string changed = second == 0 ? "a" : "b";
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    bool stopped = false;
    run_result r = run_stopped_before({c.program, "a", "b"}, options,
                                      "ftruncate " + std::to_string(last[1 - second] + 1),
                                      [&] { append_line(dir / changed); }, &stopped);
    ASSERT_TRUE(stopped) << "never stopped: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "a") == (changed == "a" ? b + appended_line : b)) << "a";
    EXPECT_TRUE(read_file(dir / "b") == (changed == "b" ? a + appended_line : a)) << "b";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(cases, exchange_appended_before_the_final_cut,
                         ::testing::ValuesIn(both_programs_either_order()),
                         [](const ::testing::TestParamInfo<program_and_order> &info) {
                             const program_and_order &c = info.param;
                             return c.program.name() + (c.longer_first ? "_a_longer" : "_b_longer");
                         });

} // namespace
