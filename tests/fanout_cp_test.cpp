// What a user who knows cp expects of fanout's copies: symbolic links at
// copy names followed to where they lead (or refused, with the files as
// they were), new copies with the source's permission bits less the umask,
// holes kept, and a source whose size does not match its reads refused
// rather than cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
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
// What lies at a copy's name, src.2 of four: an existing src.0 and src.3
// around it, and a src.1 the run creates.  A link is followed where cp
// would follow it; anything else that cannot take a copy is refused before
// any copy is cut, with src.1 removed again and the others as they were.

struct name_run {
    const temp_dir &dir;
    shm_dir &elsewhere;
    std::string program;
    std::vector<std::string> argv;  // the program, 4 and src unless a row says otherwise
    run_options options;
    std::vector<int> fds;  // held open for the run: a terminal, a FIFO's reader, a socket
    std::unique_ptr<throwaway_user> user;
    std::unique_ptr<copies_for_others> copies;  // of the program the user runs
    ~name_run()
    {
        for (int fd : fds)
            close(fd);
    }
};

struct name_case {
    const char *name;
    // Makes what lies at src.2, or says why it cannot be made here.
    std::function<std::string(name_run &)> prepare;
    // "" for a run that succeeds; else the refusal.
    std::string refusal;
    // Where the copy lands when a link is followed; "" where no file gets it.
    std::function<std::string(name_run &)> target;
};

void PrintTo(const name_case &c, std::ostream *os)
{
    *os << c.name;
}

std::function<std::string(name_run &)> link_to(const std::function<std::string(name_run &)> &where)
{
    return [where](name_run &r) {
        std::string target = where(r);
        if (target.empty())
            return std::string("no target could be made");
        if (symlink(target.c_str(), (r.dir / "src.2").c_str()) != 0)
            return std::string("no symbolic link can be made: ") + strerror(errno);
        return std::string();
    };
}

std::function<std::string(name_run &)> device_node(unsigned minor)
{
    return [minor](name_run &r) {
        if (mknod((r.dir / "src.2").c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0)
            return std::string("no device node can be made here: ") + strerror(errno);
        return std::string();
    };
}

std::string file_elsewhere(name_run &r)
{
    if (r.elsewhere.path().empty())
        return "";
    write_file(r.elsewhere / "img.2", "an earlier copy on another disk, longer than this line\n");
    return r.elsewhere / "img.2";
}

const name_case name_cases[] = {
    {"a link to a file on another filesystem",
     [](name_run &r) {
         if (r.elsewhere.path().empty())
             return std::string("no directory can be made in /dev/shm");
         if (same_filesystem(r.dir.path(), r.elsewhere.path()))
             return std::string("the test directory is on the same filesystem as /dev/shm");
         return link_to(file_elsewhere)(r);
     },
     "", [](name_run &r) { return r.elsewhere / "img.2"; }},
    {"a relative link to a file in a subdirectory",
     link_to([](name_run &r) {
         mkdir((r.dir / "disk").c_str(), 0755);
         write_file(r.dir / "disk/img.2", "old\n");
         return std::string("disk/img.2");
     }),
     "", [](name_run &r) { return r.dir / "disk/img.2"; }},
    {"a link to another copy", link_to([](name_run &) { return std::string("src.3"); }),
     "Copy files src.2 and src.3 are one file\n", nullptr},
    {"a link to a copy the run makes", link_to([](name_run &) { return std::string("src.1"); }),
     "Copy file src.2 is a dangling symbolic link\n", nullptr},
    {"a link to the null device", link_to([](name_run &) { return std::string("/dev/null"); }),
     "Copy file src.2 is a symbolic link to a device\n", nullptr},
    {"a link to a missing file", link_to([](name_run &r) { return r.dir / "disk-not-mounted/img.2"; }),
     "Copy file src.2 is a dangling symbolic link\n", nullptr},
    {"a link to the source", link_to([](name_run &) { return std::string("src"); }),
     "Copy file src.2 is the source file\n", nullptr},
    {"a link to the source by its full name", link_to([](name_run &r) { return r.dir / "src"; }),
     "Copy file src.2 is the source file\n", nullptr},
    {"a hard link to the source",
     [](name_run &r) {
         if (link((r.dir / "src").c_str(), (r.dir / "src.2").c_str()) != 0)
             return std::string("no hard link can be made: ") + strerror(errno);
         return std::string();
     },
     "Copy file src.2 is the source file\n", nullptr},
    {"a link to a directory",
     link_to([](name_run &r) {
         mkdir((r.dir / "disk").c_str(), 0755);
         return std::string("disk");
     }),
     "Copy file src.2 is a directory\n", nullptr},
    {"a directory",
     [](name_run &r) {
         mkdir((r.dir / "src.2").c_str(), 0755);
         return std::string();
     },
     "Copy file src.2 is a directory\n", nullptr},
    // A pipe would take the chunks in completion order, and with no reader
    // its open would wait for good.
    {"a FIFO",
     [](name_run &r) {
         mkfifo((r.dir / "src.2").c_str(), 0644);
         return std::string();
     },
     "Copy file src.2 is a FIFO\n", nullptr},
    {"a FIFO with a reader",
     [](name_run &r) {
         mkfifo((r.dir / "src.2").c_str(), 0644);
         int reader = open((r.dir / "src.2").c_str(), O_RDONLY | O_NONBLOCK);
         if (reader < 0)
             return std::string("the FIFO cannot be opened: ") + strerror(errno);
         r.fds.push_back(reader);
         return std::string();
     },
     "Copy file src.2 is a FIFO\n", nullptr},
    {"a socket",
     [](name_run &r) {
         int sock = bind_unix_socket(r.dir / "src.2");
         if (sock < 0)
             return std::string("no Unix socket can be bound here");
         r.fds.push_back(sock);
         return std::string();
     },
     "Copy file src.2 is a socket\n", nullptr},
    {"a link to a terminal",
     [](name_run &r) {
         int master = posix_openpt(O_RDWR | O_NOCTTY);
         if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0)
             return std::string("no pseudo-terminal can be had: ") + strerror(errno);
         r.fds.push_back(master);
         const char *slave = ptsname(master);
         std::string target = slave != nullptr ? slave : "";
         return link_to([target](name_run &) { return target; })(r);
     },
     "Copy file src.2 is a symbolic link to a device\n", nullptr},
    // The nodes themselves at the copy's name, which only root may make.
    // The kernel log takes each write as a message of its own, at no offset.
    {"a device node of the kernel log", device_node(11),
     "Copy file src.2 is a character device that ignores offsets\n", nullptr},
    {"a device node of the null device", device_node(3), "", nullptr},
    {"a link loop", link_to([](name_run &) { return std::string("src.2"); }),
     "Cannot open copy file src.2: Too many levels of symbolic links\n", nullptr},
    {"a copy the user may not write",
     [](name_run &r) {
         r.user = std::make_unique<throwaway_user>();
         if (!r.user->unavailable().empty())
             return r.user->unavailable();
         r.copies = std::make_unique<copies_for_others>(std::vector<std::string>{r.program});
         if (!r.copies->unavailable().empty())
             return r.copies->unavailable();
         if (std::string why = unreachable_by_others(r.dir.path()); !why.empty())
             return why;
         r.argv[0] = r.copies->of(r.program);
         chmod(r.dir.path().c_str(), 0777);
         write_file(r.dir / "src.2", "root's\n");
         for (const char *mine : {"src.0", "src.3"})
             chown((r.dir / mine).c_str(), r.user->uid(), static_cast<gid_t>(-1));
         r.options.uid = r.user->uid();
         return std::string();
     },
     "Cannot open copy file src.2: Permission denied\n", nullptr},
    {"no descriptor left at its open",
     [](name_run &r) {
         if (!have_program("strace"))
             return std::string("strace is not installed");
         // Counted on a run of its own, in a directory laid out the same.
         temp_dir count_dir;
         for (const std::string &name : list_dir(r.dir.path()))
             write_file(count_dir / name, read_file(r.dir / name));
         run_options options;
         options.cwd = count_dir.path();
         int call = strace_call_number({r.program, "4", "src"}, "openat", "", "\"src.2\"", options);
         if (call == 0)
             return std::string("the copies are not opened with openat here");
         r.argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                   "inject=openat:error=EMFILE:when=" + std::to_string(call), "--", r.program, "4", "src"};
         return std::string();
     },
     "Cannot open copy file src.2: Too many open files\n", nullptr},
};

class fanout_copy_names : public ::testing::TestWithParam<std::tuple<tested_program, name_case>> {
protected:
    temp_dir dir;
    shm_dir elsewhere;
};

TEST_P(fanout_copy_names, are_followed_or_refused_with_the_files_as_they_were)
{
    const auto &[program, c] = GetParam();
    std::string source = random_bytes(SOURCE_SIZE, 61);
    write_file(dir / "src", source);
    const std::string first = "copy 0 of an earlier run, longer than the others\n";
    const std::string last = "copy 3 of an earlier run\n";
    write_file(dir / "src.0", first);
    write_file(dir / "src.3", last);
    name_run r{dir, elsewhere, program.path, {program.path, "4", "src"}, {}, {}, nullptr, nullptr};
    std::string why = c.prepare(r);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string target = c.target ? c.target(r) : "";
    std::vector<std::string> before = list_dir(dir.path());
    struct stat was;
    bool existed = lstat((dir / "src.2").c_str(), &was) == 0;
    r.options.cwd = dir.path();
    r.options.time_limit = 60;

    run_result result = run(r.argv, r.options);

    EXPECT_NE(result.status, 128 + SIGALRM) << "hung";
    EXPECT_EQ(read_file(dir / "src"), source) << "the source changed";
    struct stat st;
    if (existed) {
        ASSERT_EQ(lstat((dir / "src.2").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, was.st_mode & S_IFMT) << "src.2 itself was replaced";
    }
    if (c.refusal.empty()) {
        ASSERT_EQ(result.status, 0) << result.err.substr(0, 300);
        expect_trace_of(result.err, chunks_of(SOURCE_SIZE), 4);
        for (const char *copy : {"src.0", "src.1", "src.3"})
            EXPECT_EQ(read_file(dir / copy), source) << copy;
        if (!target.empty()) {
            EXPECT_EQ(read_file(target), source) << target;
        }
        std::vector<std::string> after = before;
        after.push_back("src.1");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(list_dir(dir.path()), after);
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.refusal);
        // The new src.1 is removed again, the existing copies untouched.
        EXPECT_EQ(list_dir(dir.path()), before);
        EXPECT_EQ(read_file(dir / "src.0"), first);
        EXPECT_EQ(read_file(dir / "src.3"), last);
    }
}

INSTANTIATE_TEST_SUITE_P(table, fanout_copy_names,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(name_cases)),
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
