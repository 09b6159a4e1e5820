// A disk that another writer fills while the exchange runs: the run
// completes or puts both files back, and nothing of either is lost.
#include "exchange_fixture.h"

#include <unistd.h>

#include <regex>

namespace {

// The disk fills between steps: another writer takes every free block just
// before one of the calls that change the files' extents (the first ones,
// several through the run, the last).  The later the stop, the more blocks
// the run has punched out of one file and must write again to undo.  The
// run completes or puts both files back; nothing of either is lost.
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
    size_t n = calls.size();
    std::vector<size_t> picks = {0, 1, n / 3, n / 2 - 1, n / 2, n * 3 / 4, n - 2, n - 1};
    std::sort(picks.begin(), picks.end());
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

// The clone path (XFS made without exchange-range) on a disk that another
// writer fills before one of the clones: a dense file against one with data
// in every other block, so that the clones rearrange thousands of extents.
// Cloning back over what a clone left part-way takes blocks for the extent
// trees that the clones forward never held; those must still be there.  The
// run completes, or says once what failed and puts both files back, with no
// kept file left behind.
class exchange_disk_fills_between_clones : public exchange_fixture, public ::testing::Test {
protected:
    scratch_fs fs{dir};
};

TEST_F(exchange_disk_fills_between_clones, both_files_are_put_back)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    if (std::string why = fs.mount(fs_kind::XFS); !why.empty())
        GTEST_SKIP() << why;
    std::string a, b;
    auto make_pair = [&] {
        unlink((fs / "filler").c_str());
        a = make_layout(fs / "a", dense(40 * MiB), 721);
        b = make_layout(fs / "b", every_other_block(40 * MiB), 821);
        fs.settle();
    };
    run_options options;
    options.cwd = fs.root();
    std::vector<std::string> argv = {EXCHANGE_BIN, "a", "b"};
    make_pair();
    std::vector<traced_call> calls =
        strace_calls(argv, {"ioctl", "fallocate", "ftruncate"}, "openat(AT_FDCWD, \"b\"", options);
    // From the clone into the kept file to the last clone.
    size_t first = calls.size(), last = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].line.find("FICLONERANGE") != std::string::npos) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << "the run cloned nothing: XFS took exchange-range, or refused clones";
    bool any_failed = false;
    for (size_t at = first; at <= last; ++at) {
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
        } else {
            any_failed = true;
            EXPECT_EQ(r.status, 1) << how;
            EXPECT_TRUE(std::regex_match(r.err, std::regex("ERROR: (clone|fallocate|setxattr) \\(28; No space left on device\\)\n")))
                << how << ": " << r.err;
            EXPECT_TRUE(read_file(fs / "a") == a) << how << ": a changed";
            EXPECT_TRUE(read_file(fs / "b") == b) << how << ": b changed";
        }
        EXPECT_EQ(list_dir(fs.root()), (std::vector<std::string>{"a", "b", "filler"})) << how;
        for (const std::string &name : list_dir(fs.root()))
            if (name.find(".exchange-original-") != std::string::npos)
                unlink((fs / name).c_str());
    }
    // A full disk that never stopped a clone would have tested nothing.
    EXPECT_TRUE(any_failed) << "no clone met the full disk";
}

} // namespace
