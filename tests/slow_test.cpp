// Files past 2 GiB, where 32-bit sizes and offsets would wrap.  Sparse
// sources with data near their ends keep the set-up cheap; the copies are
// written in full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr off_t GiB = off_t{1} << 30;
constexpr off_t MiB = off_t{1} << 20;

// A sparse file of `size` bytes whose only data is `tail`, ending `gap`
// bytes before the end.
void make_sparse(const std::string &path, off_t size, const std::string &tail, off_t gap)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - gap - off_t(tail.size())),
              ssize_t(tail.size()));
    ASSERT_EQ(close(fd), 0);
}

// True if the two files hold the same bytes; reads both a MiB at a time.
bool same_content(const std::string &a, const std::string &b)
{
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    std::vector<char> ba(MiB), bb(MiB);
    bool same = fa >= 0 && fb >= 0;
    for (off_t off = 0; same; off += MiB) {
        ssize_t ra = pread(fa, ba.data(), MiB, off), rb = pread(fb, bb.data(), MiB, off);
        same = ra == rb && ra >= 0 && std::equal(ba.begin(), ba.begin() + ra, bb.begin());
        if (ra <= 0)
            break;
    }
    close(fa);
    close(fb);
    return same;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(past_2_gib, fanout_copies_the_whole_source)
{
    temp_dir dir;
    off_t size = 2 * GiB + 4096 + 77;
    make_sparse(dir / "src", size, random_bytes(5000, 1), 100);
    run_options options;
    options.cwd = dir.path();
    // The trace runs to millions of lines: keep only its end.
    run_result r = run({"sh", "-c", "\"$0\" 1 src 2>&1 >/dev/null | tail -c 200", FANOUT_BIN},
                       options);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(size_of(dir / "src.0"), size);
    EXPECT_TRUE(same_content(dir / "src", dir / "src.0"));
}

class past_2_gib_exchange : public ::testing::TestWithParam<tested_program> {};

TEST_P(past_2_gib_exchange, contents_and_lengths_are_swapped)
{
    temp_dir dir;
    off_t big = 2 * GiB + MiB + 5;
    make_sparse(dir / "a", big, random_bytes(3000, 2), 10);
    make_sparse(dir / "a.orig", big, random_bytes(3000, 2), 10);
    write_file(dir / "b", random_bytes(3 * MiB + 1, 3));
    write_file(dir / "b.orig", random_bytes(3 * MiB + 1, 3));
    run_options options;
    options.cwd = dir.path();
    run_result r = run({GetParam(), "a", "b"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(size_of(dir / "a"), 3 * MiB + 1);
    EXPECT_EQ(size_of(dir / "b"), big);
    EXPECT_TRUE(same_content(dir / "a", dir / "b.orig"));
    EXPECT_TRUE(same_content(dir / "b", dir / "a.orig"));
}

INSTANTIATE_TEST_SUITE_P(programs, past_2_gib_exchange,
                         ::testing::Values(tested_program{EXCHANGE_BLOCKING_BIN},
                                           tested_program{EXCHANGE_BIN}),
                         [](const auto &info) { return program_case_name(info.param); });

} // namespace
