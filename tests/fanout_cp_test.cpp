// What a user who knows cp expects of fanout's copies: symbolic links at
// copy names followed to where they lead (or refused, with the files as
// they were), new copies with the source's permission bits less the umask,
// holes kept, and a source whose size does not match its reads refused
// rather than cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

constexpr size_t SOURCE_SIZE = 3000;
constexpr size_t BUFFER_SIZE = 512;
constexpr off_t MIB = 1 << 20;
constexpr long NSFS_MAGIC_NUMBER = 0x6e736673;

const tested_program fanout_layers[] = {{FANOUT_BIN}, {FANOUT_POSIX_BIN}};

size_t count_of(const std::string &text, char c)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// A complete trace: only trace characters, every line ended, `reads`
// chunks read and each written to every copy.
void expect_trace_of(const std::string &err, size_t reads, int copies)
{
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find_first_not_of("rRwW\n"), std::string::npos) << err.substr(0, 300);
    EXPECT_EQ(count_of(err, 'R'), reads);
    EXPECT_EQ(count_of(err, 'W'), reads * static_cast<size_t>(copies));
}

size_t chunks_of(size_t size)
{
    return (size + BUFFER_SIZE - 1) / BUFFER_SIZE;
}

// A directory on tmpfs, a filesystem other than the one temp_dir is on
// where /tmp is a disk, removed with its contents.
class shm_dir {
public:
    shm_dir()
    {
        char name[] = "/dev/shm/fanout-test.XXXXXX";
        if (mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~shm_dir()
    {
        if (!path_.empty())
            run({"rm", "-rf", path_});
    }
    shm_dir(const shm_dir &) = delete;
    shm_dir &operator=(const shm_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool same_filesystem(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// ---------------------------------------------------------------------------
// A symbolic link at src.1, between a new src.0 and an existing src.2.

struct link_run {
    const temp_dir &dir;
    shm_dir &elsewhere;
    int pty_master = -1;  // held open for the run, when the link leads to a terminal
};

struct link_case {
    const char *name;
    // Makes the link at src.1, or says why it cannot be made here.
    std::function<std::string(link_run &)> prepare;
    // "" for a run that follows the link and succeeds; else the refusal.
    std::string refusal;
    // Where the copy lands when it is followed; "" where no file gets it.
    std::function<std::string(link_run &)> target;
};

void PrintTo(const link_case &c, std::ostream *os)
{
    *os << c.name;
}

std::function<std::string(link_run &)> link_to(const std::function<std::string(link_run &)> &where)
{
    return [where](link_run &r) {
        std::string target = where(r);
        if (target.empty())
            return std::string("no target could be made");
        if (symlink(target.c_str(), (r.dir / "src.1").c_str()) != 0)
            return std::string("no symbolic link can be made: ") + strerror(errno);
        return std::string();
    };
}

std::string file_elsewhere(link_run &r)
{
    if (r.elsewhere.path().empty())
        return "";
    write_file(r.elsewhere / "img.1", "an earlier copy on another disk, longer than this line\n");
    return r.elsewhere / "img.1";
}

const link_case link_cases[] = {
    {"a file on another filesystem",
     [](link_run &r) {
         if (r.elsewhere.path().empty())
             return std::string("no directory can be made in /dev/shm");
         if (same_filesystem(r.dir.path(), r.elsewhere.path()))
             return std::string("the test directory is on the same filesystem as /dev/shm");
         return link_to(file_elsewhere)(r);
     },
     "", [](link_run &r) { return r.elsewhere / "img.1"; }},
    {"a relative link to a file in a subdirectory",
     link_to([](link_run &r) {
         mkdir((r.dir / "disk").c_str(), 0755);
         write_file(r.dir / "disk/img.1", "old\n");
         return std::string("disk/img.1");
     }),
     "", [](link_run &r) { return r.dir / "disk/img.1"; }},
    {"another copy", link_to([](link_run &) { return std::string("src.2"); }),
     "Copy files src.1 and src.2 are one file\n", nullptr},
    {"a copy the run makes", link_to([](link_run &) { return std::string("src.0"); }),
     "Copy file src.1 is a dangling symbolic link\n", nullptr},
    {"the null device", link_to([](link_run &) { return std::string("/dev/null"); }),
     "Copy file src.1 is a symbolic link to a device\n", nullptr},
    {"a missing file", link_to([](link_run &r) { return r.dir / "disk-not-mounted/img.1"; }),
     "Copy file src.1 is a dangling symbolic link\n", nullptr},
    {"the source", link_to([](link_run &) { return std::string("src"); }),
     "Copy file src.1 is the source file\n", nullptr},
    {"a directory",
     link_to([](link_run &r) {
         mkdir((r.dir / "disk").c_str(), 0755);
         return std::string("disk");
     }),
     "Copy file src.1 is a directory\n", nullptr},
    {"a terminal",
     [](link_run &r) {
         r.pty_master = posix_openpt(O_RDWR | O_NOCTTY);
         if (r.pty_master == -1 || grantpt(r.pty_master) != 0 || unlockpt(r.pty_master) != 0)
             return std::string("no pseudo-terminal can be had: ") + strerror(errno);
         const char *slave = ptsname(r.pty_master);
         std::string target = slave != nullptr ? slave : "";
         return link_to([target](link_run &) { return target; })(r);
     },
     "Copy file src.1 is a symbolic link to a device\n", nullptr},
    // The nodes themselves at the copy's name, which only root may make.
    // The kernel log takes each write as a message of its own, at no offset.
    {"a device node of the kernel log",
     [](link_run &r) {
         if (mknod((r.dir / "src.1").c_str(), S_IFCHR | 0600, makedev(1, 11)) != 0)
             return std::string("no device node can be made here: ") + strerror(errno);
         return std::string();
     },
     "Copy file src.1 is a character device that ignores offsets\n", nullptr},
    {"a device node of the null device",
     [](link_run &r) {
         if (mknod((r.dir / "src.1").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
             return std::string("no device node can be made here: ") + strerror(errno);
         return std::string();
     },
     "", nullptr},
    {"a link loop", link_to([](link_run &) { return std::string("src.1"); }),
     "Cannot open copy file src.1: Too many levels of symbolic links\n", nullptr},
};

class fanout_copy_links : public ::testing::TestWithParam<std::tuple<tested_program, link_case>> {
protected:
    temp_dir dir;
    shm_dir elsewhere;
};

TEST_P(fanout_copy_links, are_followed_or_refused_with_the_files_as_they_were)
{
    const auto &[program, c] = GetParam();
    std::string source = random_bytes(SOURCE_SIZE, 61);
    write_file(dir / "src", source);
    const std::string earlier = "copy 2 of an earlier run\n";
    write_file(dir / "src.2", earlier);
    link_run r{dir, elsewhere};
    std::string why = c.prepare(r);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string target = c.target ? c.target(r) : "";
    std::vector<std::string> before = list_dir(dir.path());
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 60;

    run_result result = run({program.path, "3", "src"}, options);
    if (r.pty_master != -1)
        close(r.pty_master);

    EXPECT_EQ(read_file(dir / "src"), source) << "the source changed";
    struct stat st;
    ASSERT_EQ(lstat((dir / "src.1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISCHR(st.st_mode)) << "src.1 itself was replaced";
    if (c.refusal.empty()) {
        ASSERT_EQ(result.status, 0) << result.err.substr(0, 300);
        expect_trace_of(result.err, chunks_of(SOURCE_SIZE), 3);
        EXPECT_EQ(read_file(dir / "src.0"), source);
        EXPECT_EQ(read_file(dir / "src.2"), source);
        if (!target.empty()) {
            EXPECT_EQ(read_file(target), source) << target;
        }
        std::vector<std::string> after = before;
        after.push_back("src.0");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(list_dir(dir.path()), after);
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.refusal);
        // The new src.0 is removed again, the existing src.2 untouched.
        EXPECT_EQ(list_dir(dir.path()), before);
        EXPECT_EQ(read_file(dir / "src.2"), earlier);
    }
}

INSTANTIATE_TEST_SUITE_P(table, fanout_copy_links,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(link_cases)),
                         [](const auto &info) {
                             return gtest_case_name(std::get<0>(info.param).name() + "_" +
                                                    std::get<1>(info.param).name);
                         });

// ---------------------------------------------------------------------------
// The permission bits of new and existing copies, against cp's, under each
// umask.

struct mode_case {
    mode_t source;
    mode_t umask;
};

void PrintTo(const mode_case &c, std::ostream *os)
{
    char text[64];
    snprintf(text, sizeof text, "source %04o, umask %03o", static_cast<unsigned>(c.source),
             static_cast<unsigned>(c.umask));
    *os << text;
}

std::vector<mode_case> mode_cases()
{
    std::vector<mode_case> cases;
    for (mode_t source : {0755, 0700, 0640, 0600, 04755, 02750, 01777})
        for (mode_t umask : {022, 077})
            cases.push_back({source, umask});
    return cases;
}

class fanout_copy_modes : public ::testing::TestWithParam<mode_case> {
protected:
    temp_dir dir;
};

TEST_P(fanout_copy_modes, are_those_cp_gives)
{
    if (!have_program("cp"))
        GTEST_SKIP() << "cp is not installed";
    const mode_case &c = GetParam();
    std::string source = random_bytes(SOURCE_SIZE, 62);
    write_file(dir / "src", source);
    ASSERT_EQ(chmod((dir / "src").c_str(), c.source), 0);
    // src.1 exists already, with a mode of its own, as cp's target does.
    for (const char *existing : {"src.1", "cp.existing"}) {
        write_file(dir / existing, "old\n");
        ASSERT_EQ(chmod((dir / existing).c_str(), 0604), 0);
    }
    run_options options;
    options.cwd = dir.path();
    options.umask = c.umask;
    run_result cp_new = run({"cp", "src", "cp.new"}, options);
    run_result cp_existing = run({"cp", "src", "cp.existing"}, options);
    ASSERT_EQ(cp_new.status, 0) << cp_new.err;
    ASSERT_EQ(cp_existing.status, 0) << cp_existing.err;

    run_result r = run({FANOUT_BIN, "2", "src"}, options);

    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(read_file(dir / "src.0"), source);
    EXPECT_EQ(read_file(dir / "src.1"), source);
    EXPECT_EQ(file_mode(dir / "src.0"), file_mode(dir / "cp.new"));
    EXPECT_EQ(file_mode(dir / "src.1"), file_mode(dir / "cp.existing"));
}

INSTANTIATE_TEST_SUITE_P(table, fanout_copy_modes, ::testing::ValuesIn(mode_cases()),
                         [](const auto &info) {
                             char name[64];
                             snprintf(name, sizeof name, "source_%04o_umask_%03o",
                                      static_cast<unsigned>(info.param.source),
                                      static_cast<unsigned>(info.param.umask));
                             return std::string(name);
                         });

// A copy of a program runs, as a copy cp makes does.
TEST(fanout_copy_of_a_program, runs)
{
    temp_dir dir;
    write_file(dir / "prog", read_file("/bin/true"));
    ASSERT_EQ(chmod((dir / "prog").c_str(), 0755), 0);
    run_options options;
    options.cwd = dir.path();
    run_result r = run({"bash", "-c", "\"$0\" 1 prog 2>/dev/null && ./prog.0", FANOUT_BIN}, options);
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------------------
// Sparse sources: the holes are not written, and the copies have them too.

using data_map = std::vector<std::pair<off_t, off_t>>;

// The runs of data SEEK_DATA and SEEK_HOLE give, to the file's end.
data_map data_map_of(const std::string &path)
{
    data_map map;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd == -1)
        return map;
    off_t size = lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < size;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data == -1)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        map.emplace_back(data, hole);
        at = hole;
    }
    close(fd);
    return map;
}

std::string read_range(const std::string &path, off_t from, off_t to)
{
    std::string bytes(static_cast<size_t>(to - from), '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd == -1 ? -1 : pread(fd, bytes.data(), bytes.size(), from);
    if (fd != -1)
        close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

// The same length, the same runs of data with the same bytes, and so the
// same holes, without reading gigabytes of zeros.
::testing::AssertionResult same_sparse_file(const std::string &copy, const std::string &source)
{
    struct stat sc, ss;
    if (stat(copy.c_str(), &sc) != 0 || stat(source.c_str(), &ss) != 0)
        return ::testing::AssertionFailure() << copy << " or its source is missing";
    if (sc.st_size != ss.st_size)
        return ::testing::AssertionFailure() << copy << " is " << sc.st_size << " bytes, not " << ss.st_size;
    data_map map = data_map_of(source);
    if (data_map_of(copy) != map)
        return ::testing::AssertionFailure() << copy << " has data where its source has holes";
    for (const auto &[from, to] : map)
        if (read_range(copy, from, to) != read_range(source, from, to))
            return ::testing::AssertionFailure() << copy << " differs in bytes " << from << " to " << to;
    // Filesystems may keep a few blocks of metadata more or less.
    long long slack = 64;
    if (sc.st_blocks > ss.st_blocks + slack || sc.st_blocks + slack < ss.st_blocks)
        return ::testing::AssertionFailure()
               << copy << " takes " << sc.st_blocks << " sectors where its source takes " << ss.st_blocks;
    return ::testing::AssertionSuccess();
}

struct sparse_case {
    const char *name;
    off_t size;
    std::vector<off_t> data_at;  // 1 MiB of data at each
};

void PrintTo(const sparse_case &c, std::ostream *os)
{
    *os << c.name;
}

const sparse_case sparse_cases[] = {
    {"2 GiB with 1 MiB of data at its end", 2048 * MIB, {2047 * MIB}},
    {"2 GiB with 1 MiB of data in the middle", 2048 * MIB, {1000 * MIB}},
    {"2 GiB with no data", 2048 * MIB, {}},
    {"2 GiB + 77 bytes with data at its start and middle", 2048 * MIB + 77, {0, 700 * MIB}},
};

struct sparse_place {
    const char *name;
    bool on_tmpfs;
};

void PrintTo(const sparse_place &p, std::ostream *os)
{
    *os << p.name;
}

const sparse_place sparse_places[] = {{"the test directory", false}, {"tmpfs", true}};

class fanout_sparse_source
    : public ::testing::TestWithParam<std::tuple<tested_program, sparse_case, sparse_place>> {};

TEST_P(fanout_sparse_source, keeps_its_holes)
{
    const auto &[program, c, place] = GetParam();
    temp_dir tmp;
    shm_dir shm;
    std::string dir = place.on_tmpfs ? shm.path() : tmp.path();
    if (dir.empty())
        GTEST_SKIP() << "no directory can be made in /dev/shm";
    std::string src = dir + "/sp";
    std::string data = random_bytes(static_cast<size_t>(MIB), 63);
    std::vector<std::pair<off_t, std::string>> pieces;
    for (off_t at : c.data_at)
        pieces.emplace_back(at, data);
    ASSERT_TRUE(write_sparse_file(src, c.size, pieces)) << "the sparse source could not be made: " << strerror(errno);
    if (data_map_of(src).size() != c.data_at.size())
        GTEST_SKIP() << "the filesystem under " << dir << " shows no holes through SEEK_HOLE";
    // An existing copy with data everywhere: its old bytes must not show
    // through the holes.
    write_file(dir + "/sp.1", random_bytes(static_cast<size_t>(3 * MIB), 64));
    run_options options;
    options.cwd = dir;
    options.time_limit = 120;

    run_result r = run({program.path, "2", "sp"}, options);

    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    // Only the data is read and written.
    expect_trace_of(r.err, c.data_at.size() * static_cast<size_t>(MIB) / BUFFER_SIZE, 2);
    for (const char *copy : {"/sp.0", "/sp.1"})
        EXPECT_TRUE(same_sparse_file(dir + copy, src));
}

INSTANTIATE_TEST_SUITE_P(table, fanout_sparse_source,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(sparse_cases),
                                            ::testing::ValuesIn(sparse_places)),
                         [](const auto &info) {
                             return gtest_case_name(std::get<0>(info.param).name() + "_" +
                                                    std::get<1>(info.param).name + "_on_" +
                                                    std::get<2>(info.param).name);
                         });

// A device at one copy's name (the numbers of /dev/null) has no holes: the
// source's holes go to it as zeros, and to it alone, so the regular copies
// on either side keep the holes, as cp's copies do.  Each chunk of data is
// read once and written to all three; each chunk of a hole only to the
// device.
TEST(fanout_sparse_source, to_a_device_node_beside_regular_copies)
{
    temp_dir dir;
    std::string src = dir / "sp";
    const off_t size = 64 * MIB + 100;
    ASSERT_TRUE(write_sparse_file(src, size, {{MIB / 2, random_bytes(4096, 65)}})) << strerror(errno);
    if (data_map_of(src).size() != 1)
        GTEST_SKIP() << "the test directory's filesystem shows no holes through SEEK_HOLE";
    if (mknod((dir / "sp.1").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 120;
    run_result r = run({FANOUT_BIN, "3", "sp"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    size_t data_chunks = 4096 / BUFFER_SIZE;
    size_t hole_chunks = chunks_of(static_cast<size_t>(size)) - data_chunks;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find_first_not_of("rRwW\n"), std::string::npos) << r.err.substr(0, 300);
    EXPECT_EQ(count_of(r.err, 'R'), data_chunks);
    EXPECT_EQ(count_of(r.err, 'W'), 3 * data_chunks + hole_chunks);
    for (const char *copy : {"/sp.0", "/sp.2"}) {
        EXPECT_TRUE(same_sparse_file(dir.path() + copy, src));
        EXPECT_EQ(read_file(dir.path() + copy), read_file(src)) << copy;
    }
    struct stat st;
    ASSERT_EQ(lstat((dir / "sp.1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"sp", "sp.0", "sp.1", "sp.2"}));
}

// A source that ends in a hole past the file size limit: its data is
// copied, and the copy's length, which only a cut can give it, is refused
// by the limit (SIGXFSZ is ignored, so the cut fails with EFBIG): one
// report after the whole trace, status 1.
TEST(fanout_sparse_source, ending_in_a_hole_past_the_size_limit_is_a_failure)
{
    temp_dir dir;
    std::string src = dir / "sp";
    ASSERT_TRUE(write_sparse_file(src, 10 * MIB, {{0, random_bytes(4096, 67)}})) << strerror(errno);
    run_options options;
    options.cwd = dir.path();
    run_result r = run({"bash", "-c", "ulimit -f 1024; exec \"$0\" 1 sp", FANOUT_BIN}, options);
    EXPECT_EQ(r.status, 1);
    const std::string report = "Cannot truncate copy file sp.0: File too large\n";
    ASSERT_GE(r.err.size(), report.size());
    EXPECT_EQ(r.err.substr(r.err.size() - report.size()), report);
    expect_trace_of(r.err.substr(0, r.err.size() - report.size()), chunks_of(4096), 1);
}

// ---------------------------------------------------------------------------
// Sources whose size is not the length of what they read.

class fanout_untrusted_source : public ::testing::TestWithParam<tested_program> {
protected:
    temp_dir dir;
};

// What ip netns bind-mounts under /run/netns: a file of size 0 whose reads
// fail with EINVAL.  Reached here through the process's own /proc entry.
TEST_P(fanout_untrusted_source, a_namespace_file_is_a_failure)
{
    struct statfs fs;
    if (statfs("/proc/self/ns/net", &fs) != 0 || static_cast<long>(fs.f_type) != NSFS_MAGIC_NUMBER)
        GTEST_SKIP() << "/proc/self/ns/net is not an nsfs file here";
    ASSERT_EQ(symlink("/proc/self/ns/net", (dir / "ns").c_str()), 0);
    write_file(dir / "ns.1", "an earlier copy\n");
    run_options options;
    options.cwd = dir.path();
    run_result r = run({GetParam().path, "2", "ns"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot read source file ns: Invalid argument\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"ns", "ns.1"}));
    EXPECT_EQ(read_file(dir / "ns.1"), "an earlier copy\n");
}

// The first read of the source, the one at its measured end, fails: no
// copy is made or changed.
TEST_P(fanout_untrusted_source, a_source_whose_read_fails_changes_nothing)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_file(dir / "src", random_bytes(SOURCE_SIZE, 66));
    write_file(dir / "src.1", "an earlier copy\n");
    run_options options;
    options.cwd = dir.path();
    run_result r = run({"strace", "-f", "-qq", "-o", "/dev/null", "-P", dir / "src", "-e",
                        "trace=pread64", "-e", "inject=pread64:error=EIO:when=1", "--",
                        GetParam().path, "2", "src"},
                       options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot read source file src: Input/output error\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"src", "src.1"}));
    EXPECT_EQ(read_file(dir / "src.1"), "an earlier copy\n");
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_untrusted_source, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

} // namespace
