// A kill that no handler sees (SIGKILL: the OOM killer, a container's end)
// at every call of exchange that may change a file, copying through the
// kept file (ext4, tmpfs, XFS without reflink) or cloning (XFS, Btrfs).  What it leaves is
// either both files exactly as they were, or exactly exchanged, or a kept
// file beside the shorter one; and the next run of the same pair, either
// way round and with either program, puts both back from the kept file,
// says so in one line, exits 1, and leaves nothing else behind.
#include "exchange_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace {

struct kill_layout {
    const char *name;
    sparse_layout a;
    sparse_layout b;
};

const kill_layout kill_layouts[] = {
    {"3MB_and_1000_bytes", dense(3000000), dense(1000)},
    {"1000_bytes_and_3MB", dense(1000), dense(3000000)},
    {"equal_sizes", dense(2 * MiB + 7), dense(2 * MiB + 7)},
    {"4MiB_with_a_hole_and_1MiB", {4 * MiB + 5, {{0, 256 * KiB}, {512 * KiB, 3 * MiB + 512 * KiB + 5}}},
     {MiB + 3, {{0, MiB + 3}}}},
    {"empty_and_1MiB", dense(0), dense(MiB)},
};

struct kill_case {
    fs_kind fs;
    size_t layout;
    // The run after the kill: which program, and the pair which way round.
    tested_program next;
    bool swapped;
};

std::string kill_case_name(const ::testing::TestParamInfo<kill_case> &info)
{
    const kill_case &c = info.param;
    return std::string("exchange_on_") + fs_name(c.fs) + "_" + kill_layouts[c.layout].name + "_then_" + c.next.name() +
           (c.swapped ? "_b_a" : "_a_b");
}

void PrintTo(const kill_case &c, std::ostream *os)
{
    *os << "exchange on " << fs_name(c.fs) << ", " << kill_layouts[c.layout].name << ", killed at every call, then "
        << c.next.name() << (c.swapped ? " b a" : " a b");
}

class exchange_killed_at_every_call : public exchange_fixture, public ::testing::TestWithParam<kill_case> {
protected:
    scratch_fs fs{dir};
    std::string a, b;
    run_options options;

    void SetUp() override
    {
        if (std::string why = fs.mount(GetParam().fs); !why.empty())
            GTEST_SKIP() << why;
        options.cwd = fs.root();
    }

    void make_pair()
    {
        const kill_layout &layout = kill_layouts[GetParam().layout];
        a = make_layout(fs / "a", layout.a, 811);
        b = make_layout(fs / "b", layout.b, 812);
    }

    std::vector<std::string> names() const { return names_in(fs.root()); }
    std::string kept_file() const { return kept_file_in(fs.root()); }

    bool as_they_were() const { return read_file(fs / "a") == a && read_file(fs / "b") == b; }
    bool exchanged() const { return read_file(fs / "a") == b && read_file(fs / "b") == a; }
};

TEST_P(exchange_killed_at_every_call, leaves_both_or_a_kept_file_the_next_run_finishes)
{
    const kill_case &c = GetParam();
    int kept_seen = 0;
    int k = 1;
    for (;; ++k) {
        make_pair();
        bool stopped = false;
        run_result r = run_stopped_before({EXCHANGE_BIN, "a", "b"}, options, "change " + std::to_string(k),
                                          [](pid_t pid) { kill(pid, SIGKILL); }, &stopped);
        if (!stopped) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(exchanged()) << "the run that was not killed";
            break;
        }
        std::string how = "killed before call " + std::to_string(k);
        ASSERT_EQ(r.status, 128 + SIGKILL) << how << ": " << r.err;
        EXPECT_EQ(r.err, "") << how;
        std::string kept = kept_file();
        if (kept.empty()) {
            EXPECT_TRUE(as_they_were() || exchanged()) << how << ": the files are mixed and nothing is kept";
            EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"})) << how;
            continue;
        }
        ++kept_seen;
        // Named after the shorter file (the second of two of one size).
        bool a_is_shorter = a.size() < b.size();
        EXPECT_EQ(kept.rfind(a_is_shorter ? "a.exchange-original-" : "b.exchange-original-", 0), 0u) << how;
        std::vector<std::string> argv = {c.next, c.swapped ? "b" : "a", c.swapped ? "a" : "b"};
        run_result next = run(argv, options);
        std::string first = c.swapped ? "b" : "a", second = c.swapped ? "a" : "b";
        std::string shorter = a_is_shorter ? "a" : "b", longer = a_is_shorter ? "b" : "a";
        EXPECT_EQ(next.status, 1) << how;
        EXPECT_EQ(next.err, "ERROR: an exchange of " + shorter + " and " + longer + " did not finish; " + shorter +
                                " was put back from " + kept + ", so both are as they were\n")
            << how;
        EXPECT_TRUE(as_they_were()) << how << ": not put back by the next run";
        EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"})) << how << ": left behind";
        // And the run after that exchanges them as ever.
        run_result again = run(argv, options);
        EXPECT_EQ(again.status, 0) << how << ": " << again.err;
    }
    EXPECT_GT(k, 3) << "too few calls change the files";
    EXPECT_GT(kept_seen, 0) << "no kill left a kept file: the run never took the kept file's way";
}

std::vector<kill_case> kill_cases()
{
    std::vector<kill_case> cases;
    for (fs_kind fs : {fs_kind::DEFAULT, fs_kind::TMPFS, fs_kind::EXT4_BLOCK_MAPPED, fs_kind::XFS,
                       fs_kind::XFS_WITHOUT_REFLINK, fs_kind::BTRFS})
        for (size_t layout = 0; layout < std::size(kill_layouts); ++layout)
            cases.push_back({fs, layout, both_programs[1], false});
    // The next run as either program, either way round.
    cases.push_back({fs_kind::DEFAULT, 0, both_programs[1], true});
    cases.push_back({fs_kind::DEFAULT, 0, both_programs[0], false});
    cases.push_back({fs_kind::DEFAULT, 1, both_programs[0], true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_killed_at_every_call, ::testing::ValuesIn(kill_cases()), kill_case_name);

} // namespace

namespace {

// The kept file lies beside the file itself, not beside a symbolic link
// the run was given for it: a run that names the file otherwise, after a
// kill, still finds it.
TEST(exchange_killed_through_a_link, is_finished_by_a_run_given_the_file_itself)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../a", (dir / "elsewhere/a").c_str()), 0);
    std::string a = random_bytes(1000, 861), b = random_bytes(3000000, 862);
    run_options options;
    options.cwd = dir.path();
    bool found = false;
    for (int k = 1; k < 60 && !found; ++k) {
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        bool stopped = false;
        run_stopped_before({EXCHANGE_BIN, "elsewhere/a", "b"}, options, "change " + std::to_string(k),
                           [](pid_t pid) { kill(pid, SIGKILL); }, &stopped);
        ASSERT_TRUE(stopped) << "no kill left a kept file";
        EXPECT_EQ(list_dir(dir / "elsewhere"), (std::vector<std::string>{"a"})) << "a kept file beside the link";
        found = !kept_file_in(dir.path()).empty();
        if (!found)
            continue;
        run_result next = run({EXCHANGE_BIN, "a", "b"}, options);
        EXPECT_EQ(next.status, 1) << "killed before change " << k;
        EXPECT_NE(next.err.find(" did not finish; "), std::string::npos) << next.err;
        bool as_they_were = read_file(dir / "a") == a && read_file(dir / "b") == b;
        bool exchanged = read_file(dir / "a") == b && read_file(dir / "b") == a;
        EXPECT_TRUE(as_they_were || exchanged) << "killed before change " << k;
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b", "elsewhere"}));
    }
    EXPECT_TRUE(found);
}

} // namespace
