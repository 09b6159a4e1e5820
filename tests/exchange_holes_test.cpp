// Holes stay holes: exchange moves data and punches holes, so afterwards
// each file takes about the blocks the other took before; where holes cannot
// be found or punched, every byte is still exact.
#include "exchange_fixture.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <limits>

namespace {

struct sparse_case {
    const char *name;
    sparse_layout first;
    sparse_layout second;
};

const sparse_case sparse_cases[] = {
    {"sparse tail", {10 * MiB, {{0, MiB}, {6 * MiB, 8 * KiB}}}, {300 * KiB, {{0, 300 * KiB}}}},
    {"hole inside a shared chunk",
     {3 * MiB, {{0, MiB + 64 * KiB}, {MiB + 512 * KiB, 3 * MiB / 2}}},
     {3 * MiB + 5, {{0, 3 * MiB + 5}}}},
    {"holes inside a shared chunk on both sides",
     {2 * MiB, {{0, 100 * KiB}, {400 * KiB, 200 * KiB}, {MiB, MiB}}},
     {2 * MiB, {{0, 300 * KiB}, {700 * KiB, 1300 * KiB}}}},
    {"hole at the start", {2 * MiB + 512 * KiB, {{2 * MiB, 512 * KiB}}}, {MiB + 5, {{0, MiB + 5}}}},
    {"all hole", {5 * MiB, {}}, {2 * MiB + 77, {{0, 2 * MiB + 77}}}},
    {"data ending on chunk boundaries", {3 * MiB, {{0, MiB}, {2 * MiB, MiB}}},
     {2 * MiB, {{MiB, MiB}}}},
    {"one-sided tail with holes and no shared data",
     {4 * MiB, {{MiB, 4 * KiB}, {3 * MiB, 4 * KiB}}}, {0, {}}},
    // The block in which the shorter file ends lies in a hole of the other.
    {"shorter file ending inside a hole of the longer",
     {4 * MiB, {{0, MiB}, {2 * MiB, 2 * MiB}}}, {MiB + 100, {{0, MiB + 100}}}},
};

using sparse_param = std::tuple<sparse_case, bool>;

void PrintTo(const sparse_param &param, std::ostream *os)
{
    const auto &[c, reversed] = param;
    *os << c.name << (reversed ? ", second file first" : "");
}

class exchange_sparse : public exchange_fixture, public ::testing::TestWithParam<sparse_param> {
protected:
    std::string a, b;
    long a_blocks = 0, b_blocks = 0;

    void make_pair()
    {
        const auto &[c, reversed] = GetParam();
        a = make_layout(dir / "a", reversed ? c.second : c.first, 101);
        b = make_layout(dir / "b", reversed ? c.first : c.second, 201);
        a_blocks = blocks_of(dir / "a");
        b_blocks = blocks_of(dir / "b");
    }

    void expect_exchanged(const run_result &r, const std::string &how)
    {
        EXPECT_EQ(r.status, 0) << how << ": " << r.err;
        EXPECT_EQ(r.err, "") << how;
        EXPECT_TRUE(read_file(dir / "a") == b) << how << ": a does not hold b's former bytes";
        EXPECT_TRUE(read_file(dir / "b") == a) << how << ": b does not hold a's former bytes";
    }
};

TEST_P(exchange_sparse, bytes_exact_and_blocks_follow_the_data)
{
    make_layout(dir / "probe", {4 * MiB, {}}, 1);
    if (blocks_of(dir / "probe") >= 64)
        GTEST_SKIP() << "this filesystem stores holes as data";
    unlink((dir / "probe").c_str());
    make_pair();
    run_result r = exchange(EXCHANGE_BIN, {"a", "b"});
    expect_exchanged(r, "exchange");
    // Within a few blocks: a partial block at a file's end, extent metadata.
    constexpr long slack = 64;
    EXPECT_LE(std::labs(blocks_of(dir / "a") - b_blocks), slack)
        << "a now takes " << blocks_of(dir / "a") << " blocks, b took " << b_blocks;
    EXPECT_LE(std::labs(blocks_of(dir / "b") - a_blocks), slack)
        << "b now takes " << blocks_of(dir / "b") << " blocks, a took " << a_blocks;
}

// The ranges of data, as SEEK_DATA and SEEK_HOLE give them.
std::vector<std::pair<off_t, off_t>> data_map(const std::string &path)
{
    std::vector<std::pair<off_t, off_t>> map;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return map;
    for (off_t pos = 0;;) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        map.emplace_back(data, hole);
        pos = hole;
    }
    close(fd);
    return map;
}

std::string describe(const std::vector<std::pair<off_t, off_t>> &map)
{
    std::string text;
    for (const auto &[start, end] : map)
        text += "[" + std::to_string(start) + ", " + std::to_string(end) + ") ";
    return text;
}

// Exactly: each file's data lies where the other's lay, block for block,
// the shorter file's last partial block included.
TEST_P(exchange_sparse, data_lies_where_the_other_files_lay)
{
    make_layout(dir / "probe", {4 * MiB, {}}, 1);
    if (blocks_of(dir / "probe") >= 64)
        GTEST_SKIP() << "this filesystem stores holes as data";
    unlink((dir / "probe").c_str());
    make_pair();
    auto a_map = data_map(dir / "a");
    auto b_map = data_map(dir / "b");
    expect_exchanged(exchange(EXCHANGE_BIN, {"a", "b"}), "exchange");
    EXPECT_EQ(describe(data_map(dir / "a")), describe(b_map));
    EXPECT_EQ(describe(data_map(dir / "b")), describe(a_map));
}

// Where the filesystem cannot tell holes (SEEK_DATA refused) or cannot
// reserve or punch (fallocate refused), every byte is still exact.
TEST_P(exchange_sparse, bytes_exact_where_holes_cannot_be_found_or_punched)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    run_options options;
    options.cwd = dir.path();
    for (const char *syscall : {"lseek", "fallocate"}) {
        make_pair();
        expect_exchanged(run_with_fault({EXCHANGE_BIN, "a", "b"}, syscall, "EOPNOTSUPP", "1+", options),
                         std::string(syscall) + " refused");
    }
    make_pair();
    expect_exchanged(exchange(EXCHANGE_BLOCKING_BIN, {"a", "b"}), "exchange_blocking");
}

// On ext4 without extents SEEK_DATA does not see data not yet written
// back: a block written a moment before the run must still be exchanged,
// not taken for a hole.
class exchange_unflushed_on_ext4_without_extents : public exchange_fixture,
                                            public ::testing::TestWithParam<tested_program> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_unflushed_on_ext4_without_extents, data_written_just_before_is_exchanged)
{
    if (std::string why = fs.mount(fs_kind::EXT4_BLOCK_MAPPED); !why.empty())
        GTEST_SKIP() << why;
    std::string a(MiB, '\0');
    std::string block = random_bytes(4 * KiB, 1601);
    a.replace(800 * KiB, block.size(), block);
    std::string b = random_bytes(MiB, 1701);
    write_file(fs / "b", b);
    fs.settle();
    int fd = open((fs / "a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(MiB)), 0);
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 800 * KiB), static_cast<ssize_t>(block.size()));
    close(fd);
    run_options options;
    options.cwd = fs.root();
    run_result r = run({GetParam(), "a", "b"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(fs / "a") == b) << "a does not hold b's former bytes";
    EXPECT_TRUE(read_file(fs / "b") == a) << "b lost the block written just before the run";
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_unflushed_on_ext4_without_extents, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

INSTANTIATE_TEST_SUITE_P(layouts, exchange_sparse,
                         ::testing::Combine(::testing::ValuesIn(sparse_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<sparse_param> &info) {
                             return gtest_case_name(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_reversed" : "");
                         });

// A sparse file of petabytes or exabytes against a small one: the first
// step exchanges all there is, and the run ends at once rather than step
// over every mebibyte of the hole (hours at 8 EiB).  tmpfs takes files of
// any length; the limit is a guard against a hang, not a timing.
struct huge_sparse_case {
    const char *name;
    off_t size;
};

void PrintTo(const huge_sparse_case &c, std::ostream *os)
{
    *os << c.name;
}

class exchange_huge_sparse : public ::testing::TestWithParam<huge_sparse_case> {};

TEST_P(exchange_huge_sparse, against_a_small_file_ends_at_once)
{
    char name[] = "/dev/shm/exchange-test.XXXXXX";
    if (mkdtemp(name) == nullptr)
        GTEST_SKIP() << "no directory can be made in /dev/shm";
    std::string dir = name;
    std::string small = random_bytes(3000, 91);
    write_file(dir + "/small", small);
    write_file(dir + "/big", "");
    bool made = truncate((dir + "/big").c_str(), GetParam().size) == 0;
    if (made) {
        run_options options;
        options.cwd = dir;
        options.time_limit = 60;
        run_result r = run({EXCHANGE_BIN, "big", "small"}, options);
        EXPECT_EQ(r.status, 0) << (r.status == 128 + SIGALRM ? "still stepping after 60 s" : r.err);
        EXPECT_EQ(r.err, "");
        struct stat st {};
        EXPECT_EQ(stat((dir + "/small").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, GetParam().size);
        EXPECT_LE(st.st_blocks, 8) << "the hole was written";
        // Read only once it has the small file's length.
        EXPECT_EQ(stat((dir + "/big").c_str(), &st), 0);
        if (st.st_size == static_cast<off_t>(small.size())) {
            EXPECT_TRUE(read_file(dir + "/big") == small) << "big does not hold small's former bytes";
        } else {
            ADD_FAILURE() << "big is " << st.st_size << " bytes long, not " << small.size();
        }
    }
    run({"rm", "-rf", dir});
    if (!made)
        GTEST_SKIP() << "tmpfs here takes no file of " << GetParam().name;
}

const huge_sparse_case huge_sparse_cases[] = {
    {"2^52 bytes", off_t{1} << 52},
    {"8 EiB - 1", std::numeric_limits<off_t>::max()},
};

INSTANTIATE_TEST_SUITE_P(sizes, exchange_huge_sparse, ::testing::ValuesIn(huge_sparse_cases),
                         [](const auto &info) { return gtest_case_name(info.param.name); });

// Put back after a signal part-way, a sparse shorter file whose end lies
// in a hole takes the blocks it took before, not one more for the block
// its end falls in (a punch of part of a block keeps the block): exactly
// on tmpfs, which keeps no extent tree.
class exchange_sparse_restored : public exchange_fixture, public ::testing::TestWithParam<fs_kind> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_sparse_restored, keeps_its_block_count)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    if (std::string why = fs.mount(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(3 * MiB, 161);
    const sparse_layout b_layout = {MiB + MiB / 2 + 77, {{0, 4 * KiB}, {MiB, 4 * KiB}}};
    run_options options;
    options.cwd = fs.root();
    bool signal_landed = false;
    for (int k = 2; k <= 8; ++k) {
        write_file(fs / "a", a);
        std::string b = make_layout(fs / "b", b_layout, 162);
        fs.settle();
        long a_blocks = blocks_of(fs / "a"), b_blocks = blocks_of(fs / "b");
        run_result r = run_with_injection({EXCHANGE_BIN, "a", "b"}, "copy_file_range", "signal=SIGTERM",
                                          std::to_string(k), options);
        // Late calls are the final copies, after which the run completes.
        if (r.err != "ERROR: interrupted by SIGTERM; both files are as they were\n")
            continue;
        signal_landed = true;
        std::string how = "SIGTERM at copy_file_range " + std::to_string(k);
        EXPECT_EQ(r.status, 128 + SIGTERM) << how;
        EXPECT_TRUE(read_file(fs / "a") == a && read_file(fs / "b") == b) << how << ": not as they were";
        fs.settle();
        // Exact on tmpfs; ext4 and XFS may keep a block or two of extent
        // tree, depending on when writeback ran, as the page allows.
        long slack = GetParam() == fs_kind::TMPFS ? 0 : METADATA_SLACK;
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, slack) << how;
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, slack) << how;
    }
    EXPECT_TRUE(signal_landed) << "no signal came part-way";
}

INSTANTIATE_TEST_SUITE_P(filesystems, exchange_sparse_restored,
                         ::testing::Values(fs_kind::TMPFS, fs_kind::EXT4, fs_kind::XFS_WITHOUT_REFLINK),
                         [](const ::testing::TestParamInfo<fs_kind> &info) { return std::string(fs_name(info.param)); });

} // namespace
