// What fanout refuses before it truncates anything, and the order it sets
// up in: sources it cannot copy (the table of every kind of source),
// standard error that is one of its files, and the limit on open files.  Every refused run
// must leave the files that were there byte for byte as they were, and
// remove the copies it created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr size_t SOURCE_SIZE = 3000;
constexpr size_t BUFFER_SIZE = 512;

const tested_program fanout_layers[] = {{FANOUT_BIN}, {FANOUT_POSIX_BIN}};

size_t chunks_of(size_t size)
{
    return (size + BUFFER_SIZE - 1) / BUFFER_SIZE;
}

// The trace of a complete run: "R" once per chunk, "W" once per chunk and
// copy, every line ended.
void expect_complete_trace(const std::string &err, int copies, size_t size)
{
    if (size == 0) {
        EXPECT_EQ(err, "\n");
        return;
    }
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find_first_not_of("rRwW\n"), std::string::npos) << err.substr(0, 300);
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), 'R')), chunks_of(size));
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), 'W')),
              chunks_of(size) * static_cast<size_t>(copies));
}

bool hard_limit_allows(rlim_t files)
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= files;
}

// A file as it was: its bytes and its modification time.
struct file_state {
    std::string content;
    struct timespec mtime;
};

file_state state_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {read_file(path), st.st_mtim};
}

void expect_untouched(const std::string &path, const file_state &before)
{
    ASSERT_TRUE(exists(path)) << path << " is gone";
    file_state now = state_of(path);
    EXPECT_TRUE(now.content == before.content) << path << " changed";
    EXPECT_TRUE(now.mtime.tv_sec == before.mtime.tv_sec && now.mtime.tv_nsec == before.mtime.tv_nsec)
        << path << " was written to";
}

// A copy left by an earlier run, dated a day back so that any write by this
// one shows in its time even within the same clock tick.
void write_old_copy(const std::string &path, const std::string &content)
{
    write_file(path, content);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 86400;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Another process that holds a lease on a file, as a file server does, and
// lets it go when the kernel tells it (SIGIO) that someone wants the file.
class lease_holder {
public:
    // type: F_WRLCK (broken by any open) or F_RDLCK (broken by an open for
    // writing).
    lease_holder(const std::string &path, int type)
    {
        int ready[2], report[2];
        if (pipe(ready) != 0 || pipe(report) != 0) {
            why_ = "no pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(report[0]);
            sigset_t io;
            sigemptyset(&io);
            sigaddset(&io, SIGIO);
            sigprocmask(SIG_BLOCK, &io, nullptr);
            int fd = open(path.c_str(), O_RDONLY);
            char status = fd >= 0 && fcntl(fd, F_SETLEASE, type) == 0 ? 'y' : 'n';
            if (write(ready[1], &status, 1) != 1 || status != 'y')
                _exit(1);
            struct timespec patience = {120, 0};
            if (sigtimedwait(&io, nullptr, &patience) == SIGIO) {
                fcntl(fd, F_SETLEASE, F_UNLCK);
                char broken = 'b';
                (void)!write(report[1], &broken, 1);
            }
            _exit(0);
        }
        close(ready[1]);
        close(report[1]);
        report_fd_ = report[0];
        char status = 'n';
        if (pid_ < 0 || read(ready[0], &status, 1) != 1 || status != 'y')
            why_ = "no lease could be taken on " + path + " here";
        close(ready[0]);
    }
    ~lease_holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_fd_ >= 0)
            close(report_fd_);
    }
    lease_holder(const lease_holder &) = delete;
    lease_holder &operator=(const lease_holder &) = delete;

    const std::string &unavailable() const { return why_; }
    // Whether the holder was told to let go, once the run is over.
    bool was_broken()
    {
        char broken = 0;
        return report_fd_ >= 0 && read(report_fd_, &broken, 1) == 1 && broken == 'b';
    }

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
    std::string why_;
};

// ---------------------------------------------------------------------------
// Sources: each is copied, or refused with one line and nothing touched.

struct source_run {
    const temp_dir &dir;
    std::string program;
    std::vector<std::string> argv;
    run_options options;
    std::vector<int> fds;  // closed after the run
    std::unique_ptr<lease_holder> lease;
    ~source_run()
    {
        for (int fd : fds)
            close(fd);
    }
};

struct source_case {
    const char *name;
    const char *source;  // its name in the run's directory
    // Makes the source and the command, or says why it cannot be made here.
    std::function<std::string(source_run &)> prepare;
    std::string err;  // the refusal; "" for a run that copies
    size_t size = SOURCE_SIZE;  // of a copied source
};

void PrintTo(const source_case &c, std::ostream *os)
{
    *os << c.name;
}

std::function<std::string(source_run &)> regular_file(size_t size)
{
    return [size](source_run &r) {
        write_file(r.dir / "src", random_bytes(size, 31));
        r.argv = {r.program, "2", "src"};
        return std::string();
    };
}

std::function<std::string(source_run &)> link_to(const char *name, const char *target)
{
    return [name, target](source_run &r) {
        if (access(target, R_OK) != 0)
            return std::string(target) + " cannot be read here";
        symlink(target, (r.dir / name).c_str());
        r.argv = {r.program, "2", name};
        return std::string();
    };
}


const source_case source_cases[] = {
    {"regular", "src", regular_file(SOURCE_SIZE), ""},
    {"empty", "src", regular_file(0), "", 0},
    {"missing", "missing",
     [](source_run &r) {
         r.argv = {r.program, "2", "missing"};
         return std::string();
     },
     "open source file: No such file or directory\n"},
    {"directory", "d",
     [](source_run &r) {
         mkdir((r.dir / "d").c_str(), 0755);
         r.argv = {r.program, "2", "d"};
         return std::string();
     },
     "Source file d is a directory\n"},
    {"FIFO with a writer", "in",
     [](source_run &r) {
         mkfifo((r.dir / "in").c_str(), 0644);
         int writer = open((r.dir / "in").c_str(), O_RDWR | O_NONBLOCK);
         r.fds.push_back(writer);
         if (writer < 0 || write(writer, "data", 4) != 4)
             return std::string("the FIFO cannot be written");
         r.argv = {r.program, "2", "in"};
         return std::string();
     },
     "Source file in is a FIFO\n"},
    {"FIFO without a writer", "lonely",
     [](source_run &r) {
         mkfifo((r.dir / "lonely").c_str(), 0644);
         r.argv = {r.program, "2", "lonely"};
         return std::string();
     },
     "Source file lonely is a FIFO\n"},
    {"FIFO on standard input", "in",
     [](source_run &r) {
         symlink("/dev/stdin", (r.dir / "in").c_str());
         r.argv = {"sh", "-c", "printf data | exec \"$0\" 2 in", r.program};
         return std::string();
     },
     "Source file in is a FIFO\n"},
    {"socket", "sock",
     [](source_run &r) {
         int sock = bind_unix_socket(r.dir / "sock");
         if (sock < 0)
             return std::string("no Unix socket can be bound here");
         r.fds.push_back(sock);
         r.argv = {r.program, "2", "sock"};
         return std::string();
     },
     "Source file sock is a socket\n"},
    {"character device", "zero", link_to("zero", "/dev/zero"),
     "Source file zero is a character device\n"},
    // In a mount and IPC namespace of its own, so that neither the mount nor
    // the queue outlives the run.
    {"message queue", "q",
     [](source_run &r) {
         if (!have_program("unshare"))
             return std::string("unshare is not installed");
         mkdir((r.dir / "mq").c_str(), 0755);
         symlink("mq/q", (r.dir / "q").c_str());
         run_result probe = run({"unshare", "-m", "-i", "sh", "-c",
                                 "mount -t mqueue none \"$0\" && : > \"$0/q\"", r.dir / "mq"});
         if (probe.status != 0)
             return "no message queue filesystem can be mounted here: " + probe.err;
         r.argv = {"unshare", "-m", "-i", "sh", "-c",
                   "mount -t mqueue none mq && : > mq/q && exec \"$0\" 2 q", r.program};
         return std::string();
     },
     "Source file q is a message queue\n"},
    {"proc file", "cpu", link_to("cpu", "/proc/cpuinfo"), "Source file cpu" + KERNEL_FILE_ADVICE},
    {"sysfs file", "attr",
     [](source_run &r) {
         for (const char *attribute : SYSFS_ATTRIBUTES)
             if (access(attribute, R_OK) == 0)
                 return link_to("attr", attribute)(r);
         return std::string("no readable sysfs attribute here");
     },
     "Source file attr" + KERNEL_FILE_ADVICE},
    // The run must wait for the holder to let go, then copy.
    {"write lease on the source", "src",
     [](source_run &r) {
         write_file(r.dir / "src", random_bytes(SOURCE_SIZE, 32));
         r.lease = std::make_unique<lease_holder>(r.dir / "src", F_WRLCK);
         r.argv = {r.program, "2", "src"};
         return r.lease->unavailable();
     },
     ""},
    {"read lease on an existing copy", "src",
     [](source_run &r) {
         write_file(r.dir / "src", random_bytes(SOURCE_SIZE, 33));
         r.lease = std::make_unique<lease_holder>(r.dir / "src.0", F_RDLCK);
         r.argv = {r.program, "2", "src"};
         return r.lease->unavailable();
     },
     ""},
};

class fanout_sources
    : public ::testing::TestWithParam<std::tuple<tested_program, source_case>> {
protected:
    temp_dir dir;
};

TEST_P(fanout_sources, copied_or_refused_with_the_copies_untouched)
{
    const auto &[program, c] = GetParam();
    std::string first = dir / (std::string(c.source) + ".0");
    write_old_copy(first, "an earlier copy, longer than nothing\n");
    file_state old_copy = state_of(first);
    source_run r{dir, program.path, {}, {}, {}, nullptr};
    if (std::string why = c.prepare(r); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> before = list_dir(dir.path());
    r.options.cwd = dir.path();
    r.options.time_limit = 60;

    run_result result = run(r.argv, r.options);

    if (!c.err.empty()) {
        EXPECT_EQ(result.status, 1) << (result.status == 128 + SIGALRM ? "hung" : "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(list_dir(dir.path()), before) << "a copy was created";
        expect_untouched(first, old_copy);
        return;
    }
    ASSERT_EQ(result.status, 0) << result.err.substr(0, 300);
    expect_complete_trace(result.err, 2, c.size);
    std::string content = read_file(dir / c.source);
    EXPECT_EQ(content.size(), c.size);
    for (const char *suffix : {".0", ".1"})
        EXPECT_TRUE(read_file(dir / (std::string(c.source) + suffix)) == content) << suffix;
    if (r.lease) {
        EXPECT_TRUE(r.lease->was_broken()) << "the run did not wait for the lease";
    }
}

std::string case_name(const std::string &program, const char *name)
{
    std::string result = program + "_" + name;
    for (char &ch : result)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return result;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_sources,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(source_cases)),
                         [](const auto &info) {
                             return case_name(std::get<0>(info.param).name(),
                                              std::get<1>(info.param).name);
                         });

// ---------------------------------------------------------------------------
// The rest, on each build of the program.

class fanout_setup : public ::testing::TestWithParam<tested_program> {
protected:
    temp_dir dir;

    run_result fanout(const std::vector<std::string> &args, run_options options = {})
    {
        options.cwd = dir.path();
        std::vector<std::string> argv = {GetParam()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, options);
    }
};

// name.0 to name.9 fit in a directory entry, name.10 does not: refused
// before the first copy is created, naming the copy.
TEST_P(fanout_setup, source_name_too_long_for_its_copies)
{
    std::string name(253, 'n');
    write_file(dir / name, random_bytes(SOURCE_SIZE, 51));
    write_old_copy(dir / (name + ".3"), "an earlier copy\n");
    file_state old_copy = state_of(dir / (name + ".3"));
    std::vector<std::string> before = list_dir(dir.path());

    run_result r = fanout({"11", name});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open copy file " + name + ".10: File name too long\n");
    EXPECT_EQ(list_dir(dir.path()), before);
    expect_untouched(dir / (name + ".3"), old_copy);

    run_result fits = fanout({"10", name});
    ASSERT_EQ(fits.status, 0) << fits.err.substr(0, 300);
    expect_complete_trace(fits.err, 10, SOURCE_SIZE);
}

// Standard error appended to the source: whatever the run would have said
// (a bad count, a refusal, the trace) would land in the source, so it says
// nothing, exits 1 and leaves the source as it was.
TEST_P(fanout_setup, standard_error_that_is_the_source_receives_nothing)
{
    struct stderr_case {
        const char *name;
        const char *script;  // $0 is the program
        bool as_user;        // run as a throwaway user, for permissions
    };
    const stderr_case cases[] = {
        {"a run", "exec \"$0\" 2 s 2>>s", false},
        {"a count of 0", "exec \"$0\" 0 s 2>>s", false},
        {"a count too large", "exec \"$0\" 429496729 s 2>>s", false},
        {"a copy name taken by a directory", "mkdir s.1 && exec \"$0\" 2 s 2>>s", false},
        {"a hard link to the source", "ln s t && exec \"$0\" 2 s 2>>t", false},
        {"a source the user cannot read", "chmod 0200 s && exec \"$0\" 2 s 2>>s", true},
    };
    for (const stderr_case &c : cases) {
        temp_dir case_dir;
        write_file(case_dir / "s", random_bytes(SOURCE_SIZE, 52));
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 86400;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, (case_dir / "s").c_str(), times, 0), 0);
        file_state before = state_of(case_dir / "s");
        run_options options;
        options.cwd = case_dir.path();
        std::unique_ptr<throwaway_user> user;
        std::unique_ptr<copies_for_others> copies;
        std::string program = GetParam();
        if (c.as_user) {
            user = std::make_unique<throwaway_user>();
            copies = std::make_unique<copies_for_others>(std::vector<std::string>{program});
            std::string why = !user->unavailable().empty() ? user->unavailable()
                              : !copies->unavailable().empty()
                                  ? copies->unavailable()
                                  : unreachable_by_others(case_dir.path());
            if (!why.empty()) {
                std::cout << "skipped " << c.name << ": " << why << "\n";
                continue;
            }
            program = copies->of(program);
            chmod(case_dir.path().c_str(), 0777);
            chown((case_dir / "s").c_str(), user->uid(), static_cast<gid_t>(-1));
            options.uid = user->uid();
        }

        run_result r = run({"sh", "-c", c.script, program}, options);

        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        struct stat st;
        ASSERT_EQ(stat((case_dir / "s").c_str(), &st), 0);
        chmod((case_dir / "s").c_str(), 0644);
        file_state after = state_of(case_dir / "s");
        EXPECT_TRUE(after.content == before.content) << c.name << ": the source changed";
        EXPECT_TRUE(after.mtime.tv_sec == before.mtime.tv_sec &&
                    after.mtime.tv_nsec == before.mtime.tv_nsec)
            << c.name << ": the source was written to";
        EXPECT_FALSE(exists(case_dir / "s.0")) << c.name;
    }
}

// The soft limit is raised before the source is opened: under a soft limit
// of 4 the source and the copies still open.  (Under 3 the dynamic loader
// itself cannot open the libraries.)
TEST_P(fanout_setup, tiny_soft_open_file_limit)
{
    if (!hard_limit_allows(64))
        GTEST_SKIP() << "the hard limit on open files is below 64";
    write_file(dir / "src", random_bytes(SOURCE_SIZE, 53));
    run_options options;
    options.nofile_soft = 4;
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    run_result r = fanout({"3", "src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    expect_complete_trace(r.err, 3, SOURCE_SIZE);
    for (const char *copy : {"src.0", "src.1", "src.2"})
        EXPECT_TRUE(read_file(dir / copy) == read_file(dir / "src")) << copy;
}

// A copy the run created whose name another process has since given to a
// file of its own: the refused run removes only what it made, by inode.
TEST_P(fanout_setup, a_created_copy_replaced_meanwhile_is_left_alone)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_file(dir / "src", random_bytes(SOURCE_SIZE, 42));
    std::vector<std::string> argv = {GetParam(), "3", "src"};
    run_options options;
    options.cwd = dir.path();
    int call;
    {
        temp_dir count_dir;
        write_file(count_dir / "src", "x");
        run_options counting = options;
        counting.cwd = count_dir.path();
        call = strace_call_number(argv, "openat", "", "\"src.2\"", counting);
    }
    if (call == 0)
        GTEST_SKIP() << "the copies are not opened with openat here";
    // The first open of src.2 is held for a while; meanwhile src.0, which
    // the run has created, is replaced and a directory takes src.2's name.
    options.time_limit = 60;
    running_program running =
        start_program({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                       "inject=openat:delay_enter=1500000:when=" + std::to_string(call), "--",
                       GetParam(), "3", "src"},
                      options);
    for (int i = 0; i < 500 && !exists(dir / "src.1"); ++i)
        usleep(2000);
    usleep(200000);
    write_file(dir / "theirs", "another process's file\n");
    ASSERT_EQ(rename((dir / "theirs").c_str(), (dir / "src.0").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "src.2").c_str(), 0755), 0);
    run_result r = finish_program(running);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open copy file src.2: Is a directory\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"src", "src.0", "src.2"}));
    EXPECT_EQ(read_file(dir / "src.0"), "another process's file\n");
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_setup, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// Without /proc (some containers) the descriptors already open are counted
// another way: every case ends as it does with /proc.

struct limit_case {
    const char *name;
    const char *script;  // run by bash, $0 the program
    int status;
    const char *err;     // the refusal, when status is 1
};

void PrintTo(const limit_case &c, std::ostream *os)
{
    *os << c.name;
}

const limit_case limit_cases[] = {
    {"ten inherited descriptors under a limit of 32, nine copies",
     "ulimit -n 32; for i in $(seq 10); do exec {fd}</dev/null; done; exec \"$0\" 9 src", 0, ""},
    {"ten inherited descriptors under a limit of 32, ten copies",
     "ulimit -n 32; for i in $(seq 10); do exec {fd}</dev/null; done; exec \"$0\" 10 src", 1,
     "Number of copies must be at most 9 (open-file limit 32)\n"},
    {"twenty inherited descriptors under a soft limit of 32",
     "ulimit -Sn 32; for i in $(seq 20); do exec {fd}</dev/null; done; exec \"$0\" 40 src", 0, ""},
    {"a soft limit of 4", "ulimit -Sn 4; exec \"$0\" 5 src", 0, ""},
};

class fanout_without_proc
    : public ::testing::TestWithParam<std::tuple<tested_program, limit_case>> {};

// The copies of a run in dir, as names; then removed for the next run.
std::vector<std::string> take_listing(const temp_dir &dir)
{
    std::vector<std::string> names = list_dir(dir.path());
    for (const std::string &name : names)
        if (name != "src")
            unlink((dir / name).c_str());
    return names;
}

TEST_P(fanout_without_proc, ends_as_with_proc)
{
    const auto &[program, c] = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' run-time reads /proc itself";
#endif
    if (!have_program("unshare"))
        GTEST_SKIP() << "unshare is not installed";
    temp_dir dir;
    write_file(dir / "src", random_bytes(SOURCE_SIZE, 61));
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 60;
    // LeakSanitizer reads /proc at exit.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};

    run_result with_proc = run({"bash", "-c", c.script, program.path}, options);
    std::vector<std::string> files_with_proc = take_listing(dir);
    const std::string hide_proc =
        "umount -l /proc 2>/dev/null; if [ -e /proc/self ]; then echo '/proc stays'; exit 77; fi; ";
    run_result without = run({"unshare", "-m", "bash", "-c", hide_proc + c.script, program.path},
                             options);
    if (without.status == 77 || without.err.find("unshare:") == 0)
        GTEST_SKIP() << "/proc cannot be hidden here: " << without.out << without.err;
    std::vector<std::string> files_without = take_listing(dir);

    for (const run_result *r : {&with_proc, &without}) {
        const char *how = r == &with_proc ? "with /proc" : "without /proc";
        EXPECT_EQ(r->status, c.status) << how << ": " << r->err.substr(0, 300);
        if (c.status == 1) {
            EXPECT_EQ(r->err, c.err) << how;
        } else {
            EXPECT_EQ(r->err.find_first_not_of("rRwW\n"), std::string::npos) << how;
        }
    }
    if (c.status == 1) {
        EXPECT_EQ(files_with_proc, std::vector<std::string>{"src"}) << "a copy was made";
    }
    EXPECT_EQ(files_without, files_with_proc);
}

INSTANTIATE_TEST_SUITE_P(table, fanout_without_proc,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(limit_cases)),
                         [](const auto &info) {
                             return case_name(std::get<0>(info.param).name(),
                                              std::get<1>(info.param).name);
                         });

} // namespace
