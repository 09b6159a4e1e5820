// exchange's ways of moving bytes: the tail copied in the kernel or through
// the buffers, and on XFS the tail shared and the shared bytes cloned, with
// the buffers taking over wherever a way is refused.
#include "exchange_fixture.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

namespace {

// exchange's in-kernel copy of one-sided chunks and its buffered fallback.

class exchange_copy_path : public exchange_fixture, public ::testing::Test {};

TEST_F(exchange_copy_path, falls_back_to_buffered_copy_where_the_kernel_cannot)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(256 * KiB, 41), b = random_bytes(5 * MiB + 3, 42);
    run_options options;
    options.cwd = dir.path();
    // Every call failing, and only the first (the step must not try the
    // kernel again for the later chunks, nor leave them out).
    for (const char *error : {"EXDEV", "ENOSYS", "EOPNOTSUPP", "EINVAL"}) {
        for (const char *when : {"1+", "1"}) {
            write_file(dir / "a", a);
            write_file(dir / "b", b);
            run_result r = run_with_fault({EXCHANGE_BIN, "a", "b"}, "copy_file_range", error, when,
                                          options);
            EXPECT_EQ(r.status, 0) << error << " " << when << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(dir / "a") == b) << error << " " << when;
            EXPECT_TRUE(read_file(dir / "b") == a) << error << " " << when;
        }
    }
}

TEST_F(exchange_copy_path, across_filesystems)
{
    struct stat here, shm;
    if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second filesystem at /dev/shm";
    std::string other = "/dev/shm/exchange-test." + std::to_string(getpid());
    std::string a = random_bytes(100, 51), b = random_bytes(3 * MiB + 9, 52);
    write_file(dir / "a", a);
    write_file(other, b);
    run_result r = exchange(EXCHANGE_BIN, {"a", other});
    std::string now_a = read_file(dir / "a"), now_other = read_file(other);
    unlink(other.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(now_a == b);
    EXPECT_TRUE(now_other == a);
}

// Logical block -> physical block, from `filefrag -v`.
std::map<long, long> block_map(const std::string &path)
{
    run({"sync"});
    run_result r = run({"filefrag", "-v", "-b4096", path});
    std::map<long, long> blocks;
    std::istringstream lines(r.out);
    std::string line;
    std::regex extent(R"(^\s*\d+:\s+(\d+)\.\.\s*(\d+):\s+(\d+)\.\.\s*(\d+):)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, extent))
            continue;
        long logical = std::stol(m[1]), last = std::stol(m[2]), physical = std::stol(m[3]);
        for (long b = logical; b <= last; ++b)
            blocks[b] = physical + (b - logical);
    }
    return blocks;
}

// Blocks [first, last) of `after` that are the very blocks `before` had there.
long same_blocks(const std::map<long, long> &before, const std::map<long, long> &after, long first,
                 long last)
{
    long same = 0;
    for (long b = first; b < last; ++b) {
        auto was = before.find(b), now = after.find(b);
        same += was != before.end() && now != after.end() && was->second == now->second;
    }
    return same;
}

// A fresh XFS with reflink on a loop device, mounted for each test.
class exchange_on_xfs : public exchange_fixture, public ::testing::Test {
protected:
    std::string mnt = dir / "mnt";
    bool mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting an XFS image needs root";
        if (!have_program("mkfs.xfs") || !have_program("filefrag"))
            GTEST_SKIP() << "mkfs.xfs (xfsprogs) or filefrag (e2fsprogs) is not installed";
        std::string image = dir / "xfs.img";
        ASSERT_EQ(run({"truncate", "-s", "512M", image}).status, 0);
        run_result mkfs = run({"mkfs.xfs", "-q", "-m", "reflink=1", image});
        ASSERT_EQ(mkfs.status, 0) << mkfs.err;
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        run_result mount = run({"mount", "-o", "loop", image, mnt});
        if (mount.status != 0)
            GTEST_SKIP() << "cannot mount a loop device here: " << mount.err;
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted)
            run({"umount", mnt});
    }

    std::string path(const std::string &name) const { return mnt + "/" + name; }

    // A file's blocks, freed when the exchange cuts it, could be handed to
    // a copy written out after that and pass for shared: a reflinked twin
    // (name.keep) holds them.
    void keep_blocks(const std::string &name)
    {
        ASSERT_EQ(run({"cp", "--reflink=always", path(name), path(name + ".keep")}).status, 0);
    }
};

TEST_F(exchange_on_xfs, tail_moves_as_shared_extents)
{
    std::string big = random_bytes(64 * MiB, 61), small = random_bytes(1024, 62);
    write_file(path("big"), big);
    write_file(path("small"), small);
    keep_blocks("big");
    std::map<long, long> before = block_map(path("big"));
    run_result r = exchange(EXCHANGE_BIN, {path("big"), path("small")});
    std::map<long, long> after = block_map(path("small"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(path("big")) == small && read_file(path("small")) == big)
        << "contents not exchanged";
    // The first block, which the small file partly held, went through the
    // buffers; every block after it must be the very block the big file had.
    constexpr long blocks = 64 * MiB / 4096;
    ASSERT_EQ(before.size(), size_t(blocks));
    EXPECT_EQ(same_blocks(before, after, 1, blocks), blocks - 1) << "tail blocks were copied, not shared";
}

// The bytes both files hold are exchanged as extents: each file ends up
// with the other's former physical blocks, but for a last partial block.
TEST_F(exchange_on_xfs, shared_bytes_are_exchanged_by_cloning)
{
    struct pair {
        size_t first;
        size_t second;
    };
    for (const pair &p : {pair{8 * MiB, 8 * MiB}, pair{5 * MiB + 3000, 3 * MiB + 777},
                          pair{3 * MiB + 777, 5 * MiB + 3000}, pair{2 * MiB + 100, 2 * MiB + 100}}) {
        std::string a = random_bytes(p.first, 63), b = random_bytes(p.second, 64);
        write_file(path("a"), a);
        write_file(path("b"), b);
        keep_blocks("a");
        keep_blocks("b");
        std::map<long, long> a_before = block_map(path("a")), b_before = block_map(path("b"));
        run_result r = exchange(EXCHANGE_BIN, {path("a"), path("b")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(path("a")) == b) << p.first << " " << p.second << ": a";
        EXPECT_TRUE(read_file(path("b")) == a) << p.first << " " << p.second << ": b";
        long whole = static_cast<long>(std::min(p.first, p.second) / 4096);
        EXPECT_EQ(same_blocks(b_before, block_map(path("a")), 0, whole), whole)
            << p.first << " " << p.second << ": a does not hold b's former blocks";
        EXPECT_EQ(same_blocks(a_before, block_map(path("b")), 0, whole), whole)
            << p.first << " " << p.second << ": b does not hold a's former blocks";
    }
}

// Each of the three clones refused in turn, and the file that keeps the
// shorter file's content refused: the run puts back what the clones did,
// falls back to the buffers, and the exchange is still exact.
TEST_F(exchange_on_xfs, cloning_refused_falls_back_to_the_buffers)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(5 * MiB + 3000, 65), b = random_bytes(3 * MiB + 777, 66);
    run_options options;
    options.cwd = mnt;
    std::vector<std::string> argv = {EXCHANGE_BIN, "a", "b"};
    write_file(path("a"), a);
    write_file(path("b"), b);
    int first_clone = strace_call_number(argv, "ioctl", "exchange-original", "FICLONERANGE", options);
    ASSERT_GT(first_clone, 0) << "no clone was tried";
    write_file(path("a"), a);
    write_file(path("b"), b);
    int temp_open = strace_call_number(argv, "openat", "\"b\"", "O_TMPFILE", options);
    ASSERT_GT(temp_open, 0) << "no temporary file was opened";

    struct refusal {
        std::string syscall;
        std::string error;
        int call;
    };
    std::vector<refusal> cases;
    for (const char *error : {"EOPNOTSUPP", "EXDEV", "EINVAL", "EPERM", "ETXTBSY"})
        for (int step = 0; step < 3; ++step)
            cases.push_back({"ioctl", error, first_clone + step});
    cases.push_back({"openat", "EOPNOTSUPP", temp_open});
    cases.push_back({"openat", "EISDIR", temp_open});
    for (const refusal &c : cases) {
        write_file(path("a"), a);
        write_file(path("b"), b);
        run_result r = run_with_fault(argv, c.syscall, c.error, std::to_string(c.call), options);
        std::string what = c.syscall + " " + std::to_string(c.call) + " " + c.error;
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(read_file(path("a")) == b) << what << ": a";
        EXPECT_TRUE(read_file(path("b")) == a) << what << ": b";
        EXPECT_EQ(list_dir(mnt), (std::vector<std::string>{"a", "b"})) << what;
    }
}

// The kept file that cannot be removed once the exchange is done: the run
// says so and ends with status 1, the files exchanged and the kept file,
// the shorter one's former content, left for the user.
TEST_F(exchange_on_xfs, kept_file_that_cannot_be_removed_is_reported)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(5 * MiB + 3000, 67), b = random_bytes(3 * MiB + 777, 68);
    write_file(path("a"), a);
    write_file(path("b"), b);
    run_options options;
    options.cwd = mnt;
    run_result r = run_with_injections({EXCHANGE_BIN, "a", "b"},
                                       {"unlink:error=EIO:when=1+", "unlinkat:error=EIO:when=1+"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: unlink (5; Input/output error)\n");
    EXPECT_TRUE(read_file(path("a")) == b) << "a";
    EXPECT_TRUE(read_file(path("b")) == a) << "b";
    std::vector<std::string> names = list_dir(mnt);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2].rfind("b.exchange-original-", 0), 0u) << names[2];
    EXPECT_TRUE(read_file(path(names[2])) == b) << "the kept file does not hold b's former bytes";
}

// A sandbox refuses calls it does not know with EPERM: the tail then goes
// through the buffers, as where the kernel cannot copy.
TEST_F(exchange_copy_path, copy_refused_by_a_sandbox_goes_through_the_buffers)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string a = random_bytes(256 * KiB, 43), b = random_bytes(5 * MiB + 3, 44);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    run_options options;
    options.cwd = dir.path();
    run_result r = run_with_fault({EXCHANGE_BIN, "a", "b"}, "copy_file_range", "EPERM", "1+", options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "a") == b);
    EXPECT_TRUE(read_file(dir / "b") == a);
}

// Where the filesystem has no clone at all, nothing is made beside the
// files to find that out: the directory is left as it was, times included.
struct no_clone_case {
    tested_program program;
    fs_kind fs;
};

void PrintTo(const no_clone_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << fs_name(c.fs);
}

class exchange_without_clones : public exchange_fixture, public ::testing::TestWithParam<no_clone_case> {
protected:
    scratch_fs fs{dir};
};

TEST_P(exchange_without_clones, leaves_the_directory_as_it_was)
{
    const no_clone_case &c = GetParam();
    if (std::string why = fs.mount(c.fs); !why.empty())
        GTEST_SKIP() << why;
    std::string a = random_bytes(3000000, 95), b = random_bytes(2000000, 96);
    write_file(fs / "a", a);
    write_file(fs / "b", b);
    struct stat before {}, after {};
    ASSERT_EQ(stat(fs.root().c_str(), &before), 0);
    // A change the directory's times could show needs a tick to show it.
    usleep(20000);
    run_options options;
    options.cwd = fs.root();
    run_result r = run({c.program, "a", "b"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(fs.root().c_str(), &after), 0);
    EXPECT_TRUE(read_file(fs / "a") == b && read_file(fs / "b") == a) << "not exchanged";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the directory was changed";
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the directory was changed";
}

std::vector<no_clone_case> no_clone_cases()
{
    std::vector<no_clone_case> cases;
    // exchange itself makes its kept file there, on purpose: it is what a
    // crash or a kill leaves to finish from.
    for (fs_kind fs : {fs_kind::EXT4, fs_kind::TMPFS})
        cases.push_back({{EXCHANGE_BLOCKING_BIN}, fs});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, exchange_without_clones, ::testing::ValuesIn(no_clone_cases()),
                         [](const auto &info) {
                             return info.param.program.name() + "_" + fs_name(info.param.fs) + "_";
                         });

// Where no kept file can be made beside the files (a directory no name may
// be added to: immutable, as root; not writable, as an ordinary user),
// exchange takes the in-place way that exchange_blocking takes: the pair
// is exchanged, or put back where the run fails or is stopped part-way.
struct no_kept_file_case {
    const char *name;
    const char *injection;  // for strace's -e inject=, or none
    int status;
    const char *err;
};

void PrintTo(const no_kept_file_case &c, std::ostream *os)
{
    *os << c.name;
}

// A directory sealed against new names for as long as it lives.
class sealed_directory {
public:
    explicit sealed_directory(std::string path) : path_(std::move(path)) {}
    ~sealed_directory() { unseal(); }
    sealed_directory(const sealed_directory &) = delete;
    sealed_directory &operator=(const sealed_directory &) = delete;

    // Why it cannot be sealed here ("" once it is).
    std::string seal()
    {
        if (geteuid() != 0) {
            chmod_ = chmod(path_.c_str(), 0555) == 0;
            return chmod_ ? "" : "chmod failed";
        }
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        bool sealed = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0)
            close(fd);
        immutable_ = sealed;
        return sealed ? "" : "the temporary directory's filesystem cannot make a directory immutable";
    }

private:
    void unseal()
    {
        if (chmod_)
            chmod(path_.c_str(), 0755);
        if (!immutable_)
            return;
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            close(fd);
    }

    std::string path_;
    bool chmod_ = false;
    bool immutable_ = false;
};

class exchange_without_a_kept_file : public exchange_fixture,
                                     public ::testing::TestWithParam<no_kept_file_case> {};

TEST_P(exchange_without_a_kept_file, exchanges_in_place_or_puts_back)
{
    const no_kept_file_case &c = GetParam();
    if (*c.injection != '\0' && !have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    std::string sealed = dir / "sealed";
    ASSERT_EQ(mkdir(sealed.c_str(), 0755), 0);
    std::string a = random_bytes(3 * MiB + 5, 61), b = random_bytes(MiB / 2 + 3, 62);
    write_file(sealed + "/a", a);
    write_file(sealed + "/b", b);
    sealed_directory seal(sealed);
    if (std::string why = seal.seal(); !why.empty())
        GTEST_SKIP() << why;
    run_options options;
    options.cwd = sealed;
    run_result r = *c.injection != '\0' ? run_with_injections({EXCHANGE_BIN, "a", "b"}, {c.injection}, options)
                                        : run({EXCHANGE_BIN, "a", "b"}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    bool exchanged = c.status == 0;
    EXPECT_TRUE(read_file(sealed + "/a") == (exchanged ? b : a)) << "a";
    EXPECT_TRUE(read_file(sealed + "/b") == (exchanged ? a : b)) << "b";
    EXPECT_EQ(list_dir(sealed), (std::vector<std::string>{"a", "b"}));
}

const no_kept_file_case no_kept_file_cases[] = {
    {"exchanged", "", 0, ""},
    // The second chunk's write into b.
    {"write_fails", "write:error=EIO:when=3", 1, "ERROR: write (5; Input/output error)\n"},
    {"interrupted", "write:signal=SIGTERM:when=2", 128 + SIGTERM,
     "ERROR: interrupted by SIGTERM; both files are as they were\n"},
};

INSTANTIATE_TEST_SUITE_P(runs, exchange_without_a_kept_file, ::testing::ValuesIn(no_kept_file_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
