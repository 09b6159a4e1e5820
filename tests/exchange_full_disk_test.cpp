// A full disk: the pair that does not fit is refused with both files as
// they were, whatever the layout.
#include "exchange_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A full disk: the pair that does not fit is refused with both files as
// they were; a little more room takes it.

class exchange_full_disk : public exchange_fixture,
                           public ::testing::TestWithParam<tested_program> {
protected:
    std::string mnt = dir / "mnt";
    bool mounted = false;

    bool mount_tmpfs(const std::string &size)
    {
        if (mounted)
            run({"umount", mnt});
        mounted = run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mnt}).status == 0;
        return mounted;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        if (mounted)
            run({"umount", mnt});
    }
};

TEST_P(exchange_full_disk, changes_nothing_when_the_pair_does_not_fit)
{
    // 3 MB and 100 bytes: the small file must grow by 3 MB before the big
    // one is cut, so 4 MiB is too small and 7 MiB enough.
    std::string big = random_bytes(3000000, 71), small = random_bytes(100, 72);
    std::string program = GetParam();
    for (bool big_first : {true, false}) {
        std::vector<std::string> args = {mnt + "/big", mnt + "/small"};
        if (!big_first)
            std::swap(args[0], args[1]);
        if (!mount_tmpfs("4m"))
            GTEST_SKIP() << "cannot mount a tmpfs here";
        write_file(mnt + "/big", big);
        write_file(mnt + "/small", small);
        run_result r = exchange(program, args);
        EXPECT_EQ(r.status, 1) << (big_first ? "big first" : "small first");
        EXPECT_EQ(r.err, "ERROR: fallocate (28; No space left on device)\n");
        EXPECT_TRUE(read_file(mnt + "/big") == big) << "big changed";
        EXPECT_TRUE(read_file(mnt + "/small") == small) << "small changed";
        EXPECT_EQ(list_dir(mnt), (std::vector<std::string>{"big", "small"}));

        ASSERT_TRUE(mount_tmpfs("7m"));
        write_file(mnt + "/big", big);
        write_file(mnt + "/small", small);
        r = exchange(program, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(mnt + "/big") == small) << "not exchanged";
        EXPECT_TRUE(read_file(mnt + "/small") == big) << "not exchanged";
    }
}

INSTANTIATE_TEST_SUITE_P(programs, exchange_full_disk, ::testing::ValuesIn(both_programs),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// A full disk, by layout: whatever the two files' layout, a run either
// completes exactly or refuses with the reservation's line, leaving both
// files, their blocks and the filesystem's free space as they were.

struct full_disk_case {
    tested_program program;
    fs_kind fs;
    size_t layout;  // in full_disk_layouts()
    bool reversed;  // the second file named first
};

void PrintTo(const full_disk_case &c, std::ostream *os)
{
    *os << c.program.name() << " on a full " << fs_name(c.fs) << ", "
        << full_disk_layouts(MiB)[c.layout].name << (c.reversed ? ", second file first" : "");
}

class exchange_on_a_full_disk : public exchange_fixture,
                                public ::testing::TestWithParam<full_disk_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_on_a_full_disk, completes_or_changes_nothing)
{
    const full_disk_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    const full_disk_layout layout = full_disk_layouts(c.fs == fs_kind::XFS ? 40 * MiB : 20 * MiB)[c.layout];
    std::string a = make_layout(fs / "a", layout.first, 501);
    std::string b = make_layout(fs / "b", layout.second, 601);
    if (layout.fill)
        fill_disk(fs.root());
    else
        write_file(fs / "filler", "");
    fs.settle();
    long a_blocks = blocks_of(fs / "a"), b_blocks = blocks_of(fs / "b");
    unsigned long free_before = free_blocks(fs.root());
    std::vector<std::string> argv = {c.program, "a", "b"};
    if (c.reversed)
        std::swap(argv[1], argv[2]);
    run_options options;
    options.cwd = fs.root();
    run_result r = run(argv, options);
    fs.settle();
    if (!expect_exchanged_or_refused_for_space(r, fs, a, b)) {
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, METADATA_SLACK) << "a's blocks";
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK) << "b's blocks";
        EXPECT_NEAR(static_cast<double>(free_blocks(fs.root())), static_cast<double>(free_before), 8)
            << "free blocks of the filesystem";
    }
    std::vector<std::string> names = list_dir(fs.root());
    names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "filler"}));
}

// An ordinary user who may write both files but not their directory, so no
// kept file can be made there: on XFS the long file's tail still moves into
// the short one as shared extents, so a disk with far less room than the
// tail takes the exchange and its free space stays as it was.
class exchange_on_xfs_as_ordinary_user : public exchange_fixture, public ::testing::Test {
protected:
    scratch_fs fs{dir};
};

TEST_F(exchange_on_xfs_as_ordinary_user, long_tail_on_a_nearly_full_disk_is_shared)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a throwaway user needs root";
    copies_for_others copies({EXCHANGE_BIN});
    if (!copies.unavailable().empty())
        GTEST_SKIP() << copies.unavailable();
    if (std::string why = unreachable_by_others(dir.path()); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = fs.mount(fs_kind::XFS); !why.empty())
        GTEST_SKIP() << why;
    throwaway_user user;
    if (!user.unavailable().empty())
        GTEST_SKIP() << user.unavailable();
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string shut = fs / "shut";
    ASSERT_EQ(mkdir(shut.c_str(), 0755), 0);
    std::string long_file = random_bytes(100 * MiB, 111), short_file = random_bytes(1000, 112);
    write_file(shut + "/long", long_file);
    write_file(shut + "/short", short_file);
    for (const char *name : {"/long", "/short"})
        ASSERT_EQ(chown((shut + name).c_str(), user.uid(), static_cast<gid_t>(-1)), 0);
    fill_disk(fs.root(), static_cast<off_t>(MiB));
    fs.settle();
    unsigned long free_before = free_blocks(fs.root());
    run_options options;
    options.uid = user.uid();
    options.cwd = shut;
    run_result r = run({copies.of(EXCHANGE_BIN), "long", "short"}, options);
    fs.settle();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(shut + "/long") == short_file) << "long does not hold short's bytes";
    EXPECT_TRUE(read_file(shut + "/short") == long_file) << "short does not hold long's bytes";
    EXPECT_NEAR(static_cast<double>(free_blocks(fs.root())), static_cast<double>(free_before), 64)
        << "free blocks of the filesystem";
    EXPECT_EQ(list_dir(shut), (std::vector<std::string>{"long", "short"}));
}

std::vector<full_disk_case> full_disk_cases()
{
    std::vector<full_disk_case> cases;
    for (const tested_program &program : both_programs)
        for (fs_kind fs : {fs_kind::EXT4, fs_kind::TMPFS, fs_kind::XFS})
            for (size_t layout = 0; layout < full_disk_layouts(MiB).size(); ++layout)
                for (bool reversed : {false, true})
                    cases.push_back({program, fs, layout, reversed});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_on_a_full_disk, ::testing::ValuesIn(full_disk_cases()),
                         [](const ::testing::TestParamInfo<full_disk_case> &info) {
                             const full_disk_case &c = info.param;
                             return c.program.name() + "_" + fs_name(c.fs) + "_" +
                                    full_disk_layouts(MiB)[c.layout].name +
                                    (c.reversed ? "_second_first" : "");
                         });

} // namespace
