// Blocks a file holds past its end (fallocate --keep-size) before a run:
// kept by a restore, and after an exchange kept up to the offset they
// reached wherever the file's new content ends before it.  Blocks held
// unwritten below its end (fallocate without --keep-size) are kept by a
// restore too.
#include "exchange_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr off_t PREALLOCATED = 8 * MiB;
constexpr long PREALLOCATED_BLOCKS = PREALLOCATED / 512;

struct preallocation_case {
    tested_program program;
    const char *stop_before;  // null: the run is not stopped
    off_t b_past_end = 0;     // blocks b, the longer file, has past its end too
};

void PrintTo(const preallocation_case &c, std::ostream *os)
{
    *os << c.program.name() << (c.stop_before ? ", SIGTERM before " : ", not stopped")
        << (c.stop_before ? c.stop_before : "") << (c.b_past_end ? ", b preallocated too" : "");
}

std::string preallocation_case_name(const ::testing::TestParamInfo<preallocation_case> &info)
{
    std::string name = info.param.program.name() + (info.param.stop_before ? "_sigterm_before_" : "_completed");
    for (const char *p = info.param.stop_before; p != nullptr && *p != '\0'; ++p)
        name += *p == ' ' ? '_' : *p;
    return name + (info.param.b_past_end ? "_b_too" : "");
}

// The first six calls the stops count map each file's blocks (two calls a
// file) and read its flags: change 5 comes before anything changes, change
// 10 part-way.
const preallocation_case preallocation_cases[] = {
    {both_programs[0], "change 5"}, {both_programs[1], "change 5"},
    {both_programs[0], "change 10"}, {both_programs[1], "change 10"},
    {both_programs[0], nullptr},    {both_programs[1], nullptr},
    {both_programs[0], "change 5", 4 * MiB}, {both_programs[1], "change 5", 4 * MiB},
    {both_programs[0], nullptr, 4 * MiB},    {both_programs[1], nullptr, 4 * MiB},
};

void preallocate(const std::string &path, off_t end)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, end), 0) << strerror(errno);
    close(fd);
}

class exchange_preallocated_ext4_blocks : public exchange_fixture,
                                          public ::testing::TestWithParam<preallocation_case> {
protected:
    scratch_fs fs{dir};

    // The run stopped before the case's call and sent SIGTERM there: both
    // files as they were, blocks included.
    void expect_restored_after_sigterm(const run_options &options, const std::string &a, const std::string &b,
                                       long a_blocks, long b_blocks)
    {
        const preallocation_case &c = GetParam();
        bool stopped = false;
        run_result r = run_stopped_before({c.program, "a", "b"}, options, c.stop_before, [] {}, &stopped, SIGTERM);
        ASSERT_TRUE(stopped) << "the run made no such call: " << r.err;
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_EQ(r.err, "ERROR: interrupted by SIGTERM; both files are as they were\n");
        fs.settle();
        EXPECT_TRUE(read_file(fs / "a") == a) << "a changed";
        EXPECT_TRUE(read_file(fs / "b") == b) << "b changed";
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, METADATA_SLACK) << "a's blocks";
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK) << "b's blocks";
    }
};

TEST_P(exchange_preallocated_ext4_blocks, are_kept)
{
    const preallocation_case &c = GetParam();
    if (std::string why = fs.mount(fs_kind::EXT4); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(100, 1201);
    write_file(fs / "a", a);
    preallocate(fs / "a", PREALLOCATED);
    std::string b = make_layout(fs / "b", dense(8 * MiB), 1301);
    if (c.b_past_end != 0)
        preallocate(fs / "b", static_cast<off_t>(8 * MiB) + c.b_past_end);
    fs.settle();
    long a_blocks = blocks_of(fs / "a");
    long b_blocks = blocks_of(fs / "b");
    ASSERT_GE(a_blocks, PREALLOCATED_BLOCKS);

    run_options options;
    options.cwd = fs.root();
    if (c.stop_before == nullptr) {
        run_result r = run({c.program, "a", "b"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        fs.settle();
        EXPECT_TRUE(read_file(fs / "a") == b) << "a does not hold b's former bytes";
        EXPECT_TRUE(read_file(fs / "b") == a) << "b does not hold a's former bytes";
        // a's preallocation now holds b's data; b, now short, keeps its
        // blocks up to where its preallocation reached.
        EXPECT_NEAR(blocks_of(fs / "a"), PREALLOCATED_BLOCKS, METADATA_SLACK);
        if (c.b_past_end != 0)
            EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK);
        else
            EXPECT_LE(blocks_of(fs / "b"), METADATA_SLACK);
        return;
    }
    expect_restored_after_sigterm(options, a, b, a_blocks, b_blocks);
}

INSTANTIATE_TEST_SUITE_P(runs, exchange_preallocated_ext4_blocks, ::testing::ValuesIn(preallocation_cases),
                         preallocation_case_name);

// a: 4 MiB of data, then 4 MiB preallocated inside its length, which read
// as a hole; b: 8 MiB of data.  Each case stops the run before a call and
// sends SIGTERM there: both files as they were, blocks included.
class exchange_preallocated_inside_ext4_blocks : public exchange_preallocated_ext4_blocks {};

TEST_P(exchange_preallocated_inside_ext4_blocks, are_kept_by_a_restore)
{
    if (std::string why = fs.mount(fs_kind::EXT4); !why.empty())
        GTEST_SKIP() << why;
    std::string a = make_layout(fs / "a", dense(4 * MiB), 1401);
    int fd = open((fs / "a").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, 0, 4 * MiB, 4 * MiB), 0) << strerror(errno);
    close(fd);
    a.resize(8 * MiB, '\0');
    std::string b = make_layout(fs / "b", dense(8 * MiB), 1501);
    fs.settle();
    long a_blocks = blocks_of(fs / "a");
    long b_blocks = blocks_of(fs / "b");
    ASSERT_GE(a_blocks, static_cast<long>(8 * MiB / 512));

    run_options options;
    options.cwd = fs.root();
    expect_restored_after_sigterm(options, a, b, a_blocks, b_blocks);
}

const preallocation_case inside_cases[] = {
    {both_programs[0], "change 6"},  {both_programs[1], "change 6"},
    {both_programs[0], "change 13"}, {both_programs[1], "change 13"},
};

INSTANTIATE_TEST_SUITE_P(runs, exchange_preallocated_inside_ext4_blocks, ::testing::ValuesIn(inside_cases),
                         preallocation_case_name);

// The same where a's pages are in the cache (the file was read once): over
// cached unwritten extents SEEK_HOLE finds no hole, so the preallocation is
// found from the extent map.  a: 8 MiB + 100 preallocated, three 64 KiB
// pieces of it written; b: 1 MiB + 7 of data.

// A pair as it was made: contents and block counts.
struct made_pair {
    std::string a, b;
    long a_blocks = 0, b_blocks = 0;
};

// Makes the pair in fs, settled, with a read once so that its pages, the
// unwritten ones too, are in the cache.
void make_cached_pair(scratch_fs &fs, unsigned seed, made_pair *pair)
{
    unlink((fs / "a").c_str());
    int fd = open((fs / "a").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, 0, 0, 8 * MiB + 100), 0) << strerror(errno);
    pair->a.assign(8 * MiB + 100, '\0');
    for (size_t piece : {size_t{0}, size_t{40}, size_t{100}}) {
        std::string bytes = random_bytes(64 * KiB, static_cast<unsigned>(seed + piece));
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece * 64 * KiB)),
                  static_cast<ssize_t>(bytes.size()));
        pair->a.replace(piece * 64 * KiB, bytes.size(), bytes);
    }
    close(fd);
    pair->b = make_layout(fs / "b", dense(MiB + 7), seed + 1000);
    fs.settle();
    pair->a_blocks = blocks_of(fs / "a");
    pair->b_blocks = blocks_of(fs / "b");
    ASSERT_GE(pair->a_blocks, static_cast<long>(8 * MiB / 512));
    ASSERT_EQ(read_file(fs / "a"), pair->a);
}

// Both files byte for byte and block for block as they were made.
void expect_as_made(scratch_fs &fs, const made_pair &pair)
{
    fs.settle();
    EXPECT_TRUE(read_file(fs / "a") == pair.a) << "a changed";
    EXPECT_TRUE(read_file(fs / "b") == pair.b) << "b changed";
    EXPECT_NEAR(blocks_of(fs / "a"), pair.a_blocks, METADATA_SLACK) << "a's blocks";
    EXPECT_NEAR(blocks_of(fs / "b"), pair.b_blocks, METADATA_SLACK) << "b's blocks";
}

struct cached_case {
    tested_program program;
    fs_kind fs;
    const char *stop_before;
    bool append;  // a line appended to b there, rather than a SIGTERM
};

void PrintTo(const cached_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << fs_name(c.fs) << (c.append ? ", b appended to before " : ", SIGTERM before ")
        << c.stop_before;
}

class exchange_preallocated_inside_cached : public exchange_fixture,
                                            public ::testing::TestWithParam<cached_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_preallocated_inside_cached, is_kept_by_a_restore)
{
    const cached_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    made_pair pair;
    make_cached_pair(fs, 1600, &pair);
    ASSERT_FALSE(HasFatalFailure());
    run_options options;
    options.cwd = fs.root();
    bool stopped = false;
    run_result r = run_stopped_before({c.program, "a", "b"}, options, c.stop_before,
                                      [&] {
                                          if (c.append)
                                              append_line(fs / "b");
                                      },
                                      &stopped, c.append ? 0 : SIGTERM);
    ASSERT_TRUE(stopped) << "the run made no such call: " << r.err;
    if (c.append) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: b grew while being exchanged\n");
        pair.b += appended_line;
        pair.b_blocks += 8;
    } else {
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_EQ(r.err, "ERROR: interrupted by SIGTERM; both files are as they were\n");
    }
    expect_as_made(fs, pair);
}

const cached_case cached_cases[] = {
    {both_programs[1], fs_kind::EXT4, "ftruncate 1", false},
    {both_programs[1], fs_kind::EXT4, "copy_file_range 3", true},
    {both_programs[0], fs_kind::EXT4, "ftruncate 1", false},
};

INSTANTIATE_TEST_SUITE_P(runs, exchange_preallocated_inside_cached, ::testing::ValuesIn(cached_cases),
                         [](const auto &info) {
                             std::string name = info.param.program.name() + "_" + fs_name(info.param.fs) +
                                                (info.param.append ? "_appended_before_" : "_sigterm_before_") +
                                                info.param.stop_before;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// On the clone path a signal waits for the clones and then lets the
// exchange complete: there the undo comes from a failure, the last clone's.
TEST(exchange_preallocated_inside_cached_on_xfs_, is_kept_when_the_last_clone_fails)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    temp_dir dir;
    scratch_fs fs{dir};
    if (std::string why = fs.mount(fs_kind::XFS); !why.empty())
        GTEST_SKIP() << why;
    made_pair pair;
    make_cached_pair(fs, 1800, &pair);
    ASSERT_FALSE(HasFatalFailure());
    run_options options;
    options.cwd = fs.root();
    std::vector<std::string> argv = {EXCHANGE_BIN, "a", "b"};
    std::vector<traced_call> ioctls = strace_calls(argv, {"ioctl"}, "", options);
    int last_clone = 0;
    for (const traced_call &call : ioctls)
        if (call.line.find("CLONE_RANGE") != std::string::npos && call.line.find("= 0") != std::string::npos)
            last_clone = call.number;
    if (last_clone == 0)
        GTEST_SKIP() << "the XFS here clones nothing";
    // The counting run exchanged the pair: made again.
    make_cached_pair(fs, 1800, &pair);
    ASSERT_FALSE(HasFatalFailure());
    run_result r = run_with_fault(argv, "ioctl", "EIO", std::to_string(last_clone), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: clone (5; Input/output error)\n");
    expect_as_made(fs, pair);
}

} // namespace
