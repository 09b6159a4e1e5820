/*
 * Runs programs in child processes under chosen descriptors, limits and user, and hands back their
 * exit status and output. A child's output goes to temporary files, which finish_program reads and
 * deletes once the child has ended; run joins the two halves. The strace helpers put strace in
 * front of argv and go through run as well: the call numbers they find in one run serve as the
 * when= of an injection in the next. Fixtures for directories, users and program copies clean up
 * in their destructors. A failure comes back as an exception, a reason string or a return value,
 * depending on the helper.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

// An empty TMPDIR counts as unset; otherwise the names built from it would land directly under
// "/".
std::string temp_root()
{
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Deletes depth first and as far as it can: failures are ignored, since destructors call this.
void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat, so that a symbolic link to a directory is unlinked itself and its target left alone.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken its own permissions off a directory; list_dir would then return
        // nothing and rmdir would fail on the contents.
        chmod(path.c_str(), 0700);
        for (const std::string &name : list_dir(path))
            remove_tree(path + '/' + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Ends the forked child with _exit, so that it neither flushes stdio buffers inherited from the
// test runner nor runs its exit handlers. Once descriptor 2 is redirected, the message shows up in
// the result's err beside status 127.
[[noreturn]] void child_fail(const char *what)
{
    dprintf(2, "test runner: %s: %s\n", what, strerror(errno));
    _exit(127);
}

// Runs in the forked child and does not come back: execvp replaces the process or child_fail ends
// it. The order matters, as the steps that may need root come before setuid.
void exec_child(const std::vector<std::string> &argv, const run_options &options, int out_fd,
                int err_fd)
{
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        child_fail("redirect");
    // Start from descriptors 0-2 only, as from a shell, whatever the test
    // runner left open: the programs' descriptor numbers are then known.
    close_range(3, ~0U, 0);
    // Closed only after the redirection, which would fill the gaps again. With {0}, the first file
    // the program opens becomes descriptor 0.
    for (int fd : options.closed_fds)
        close(fd);
    // With both original ends closed, descriptor 2 is a write end without a reader: a write raises
    // SIGPIPE, or fails with EPIPE where that signal is ignored. What the program writes there no
    // longer reaches the capture file.
    if (options.stderr_broken_pipe) {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) < 0)
            child_fail("pipe");
        close(ends[0]);
        close(ends[1]);
    }
    // Done before the change of user, so with the runner's rights. A relative program path
    // containing a slash is looked up from this directory.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        child_fail("chdir");
    umask(options.umask);
    // exec resets caught signals to their default but keeps ignored ones ignored, so this reaches
    // the program.
    for (int signo : options.ignored_signals)
        signal(signo, SIG_IGN);
    if (options.nofile_soft || options.nofile_hard) {
        struct rlimit limit;
        // Read first so that the half not asked for keeps its value. A soft limit above the hard
        // one is refused: nofile_hard of 64 alone, under an inherited soft limit of 1024, ends in
        // child_fail.
        getrlimit(RLIMIT_NOFILE, &limit);
        if (options.nofile_hard)
            limit.rlim_max = *options.nofile_hard;
        if (options.nofile_soft)
            limit.rlim_cur = *options.nofile_soft;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            child_fail("setrlimit");
    }
    if (options.stack_soft) {
        struct rlimit limit;
        getrlimit(RLIMIT_STACK, &limit);
        limit.rlim_cur = *options.stack_soft;
        if (setrlimit(RLIMIT_STACK, &limit) != 0)
            child_fail("setrlimit");
    }
    // A pending alarm survives exec: a program that hangs is ended by it.
    if (options.time_limit != 0)
        alarm(options.time_limit);
    // Replaces inherited values, and the last entry for a name wins; that is how the ASAN_OPTIONS
    // appended by start_program overrides one from the caller. A PATH given here also steers the
    // search in execvp.
    for (const auto &[name, value] : options.env)
        setenv(name.c_str(), value.c_str(), 1);
    if (options.uid) {
        struct passwd *pw = getpwuid(*options.uid);
        // A uid without a passwd entry gets the group of the same number.
        gid_t gid = pw != nullptr ? pw->pw_gid : *options.uid;
        // Groups first: after setuid the process no longer has the privilege to change them.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.uid) != 0)
            child_fail("drop privileges");
    }
    if (options.nproc) {
        // Both halves, so that an unprivileged program cannot raise its limit again. Lowering a
        // hard limit needs no privilege, so this still works after setuid.
        struct rlimit limit = {*options.nproc, *options.nproc};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0)
            child_fail("setrlimit");
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow argv's strings, which stay alive until execvp has copied them into the
    // new program.
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    child_fail(args[0]);
}

// Creates an empty file and returns its descriptor; the caller closes the one and deletes the
// other. A file, unlike a pipe, does not fill up and block a program whose output is read only
// after it ends.
int capture_file(std::string &path)
{
    path = temp_root() + "/capture.XXXXXX";
    // mkostemp writes the final name over the X's in path itself. The dup2 copies in exec_child do
    // not inherit O_CLOEXEC, so they survive exec.
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("mkstemp: " + std::string(strerror(errno)));
    return fd;
}

} // namespace

// argv must name at least the program. The caller has to pass the result to finish_program, or the
// child stays unreaped and its capture files remain.
running_program start_program(const std::vector<std::string> &argv, const run_options &given)
{
    run_options options = given;
    // LeakSanitizer cannot run under ptrace; in sanitizer builds a traced
    // program would otherwise end with its complaint instead of its result.
    if (argv[0] == "strace")
        options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    running_program program;
    int out_fd = capture_file(program.out_path);
    int err_fd = capture_file(program.err_path);
    program.pid = fork();
    if (program.pid < 0)
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (program.pid == 0)
        exec_child(argv, options, out_fd, err_fd);
    // Only the parent gets here; the child holds its own copies of both descriptors.
    close(out_fd);
    close(err_fd);
    return program;
}

run_result finish_program(running_program &program)
{
    int wstatus = 0;
    // A signal caught by the test runner can interrupt the wait without the program having ended.
    while (waitpid(program.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    // An exit status of 3 stays 3; death by SIGALRM (14), as when time_limit runs out, gives 142.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // Read only after the wait, when the program has written all it will.
    result.out = read_file(program.out_path);
    result.err = read_file(program.err_path);
    unlink(program.out_path.c_str());
    unlink(program.err_path.c_str());
    program.pid = -1;
    return result;
}

run_result run(const std::vector<std::string> &argv, const run_options &options)
{
    running_program program = start_program(argv, options);
    return finish_program(program);
}

temp_dir::temp_dir()
{
    std::string pattern = temp_root() + "/fx-test.XXXXXX";
    // mkdtemp makes the directory with mode 0700, so a test that runs as another user must open it
    // up first.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    remove_tree(path_);
}

// Does not throw when useradd fails but leaves the reason in why_, so that a test can skip. An
// empty name_ tells the destructor that there is no user to remove.
throwaway_user::throwaway_user()
{
    if (geteuid() != 0) {
        why_ = "making a user needs root";
        return;
    }
    // The process id keeps parallel test processes apart; within one process the name is the same
    // each time, so only one such user can exist at once.
    name_ = "fxtest" + std::to_string(getpid());
    // Tests run in parallel, and useradd gives up at once while another
    // holds the lock on the user database.
    run_result made;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // No home directory (-M) and no group of its own (-N), so there is less to clean up. Any
        // failure is retried, up to 50 times with 100 ms between, about 5 seconds of waiting.
        made = run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name_});
        if (made.status == 0)
            break;
        usleep(100 * 1000);
    }
    struct passwd *pw = getpwnam(name_.c_str());
    if (made.status != 0 || pw == nullptr) {
        why_ = "useradd failed: " + made.err;
        name_.clear();
        return;
    }
    uid_ = pw->pw_uid;
}

throwaway_user::~throwaway_user()
{
    // A user that cannot be removed is left behind rather than let an
    // exception out of a destructor.
    try {
        for (int attempt = 0; !name_.empty() && attempt < 50; ++attempt) {
            if (run({"userdel", name_}).status == 0)
                break;
            usleep(100 * 1000);
        }
    } catch (...) {
    }
}

int bind_unix_socket(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address needs room for a terminating zero, which the zeroed struct supplies. On Linux
    // sun_path has 108 bytes, so 107 characters is the longest path.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    path.copy(address.sun_path, path.size());
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the file at path and fails if something is already there. Closing the socket
    // later does not delete that file.
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(sock);
        sock = -1;
    }
    return sock;
}

bool others_can_run(const std::string &path)
{
    std::string prefix;
    // Grows the prefix one component at a time: "/a/b" checks "/a", then "/a/b". The same bit
    // means search on a directory and run on a file. The root itself is not checked.
    for (size_t at = 0; at != std::string::npos;) {
        size_t next = path.find('/', at + 1);
        prefix = path.substr(0, next);
        struct stat st;
        if (!prefix.empty() && (stat(prefix.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0))
            return false;
        at = next;
    }
    return true;
}

std::string unreachable_by_others(const std::string &dir)
{
    // Stops short of the last component: "/tmp/a/b" checks "/tmp" and "/tmp/a". A trailing slash
    // would bring dir itself into the check.
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string above = dir.substr(0, at);
        struct stat st;
        if (stat(above.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return "another user cannot enter " + above + ", above " + dir;
    }
    return "";
}

namespace {

std::string base_name(const std::string &path)
{
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole string.
    return path.substr(path.rfind('/') + 1);
}

// Copies the file at from to the new file to, runnable by everyone; why
// not ("" when copied).
std::string copy_runnable(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return "cannot open " + from + ": " + strerror(errno);
    // O_EXCL makes a second file of the same name fail instead of overwriting the first.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        // The message is built before close, which may change errno.
        std::string why = "cannot create " + to + ": " + strerror(errno);
        close(in);
        return why;
    }
    std::string why;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                why = "cannot read " + from + ": " + strerror(errno);
            break;
        }
        // write may take less than asked: if 40000 of 65536 bytes go out, the next round writes
        // the other 25536 from buffer + 40000.
        for (ssize_t done = 0; done < got && why.empty();) {
            ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR)
                why = "cannot write " + to + ": " + strerror(errno);
            else if (put > 0)
                done += put;
        }
        if (!why.empty())
            break;
    }
    // fchmod ignores the umask, which could have taken bits from the mode given to open.
    if (why.empty() && fchmod(out, 0755) != 0)
        why = "cannot chmod " + to + ": " + strerror(errno);
    close(in);
    // Some filesystems report a failed write only at close. The copy must also be closed before it
    // is run, as Linux refuses to execute a file open for writing.
    if (close(out) != 0 && why.empty())
        why = "cannot write " + to + ": " + strerror(errno);
    return why;
}

} // namespace

// Stops at the first obstacle and leaves its reason in why_; what was already copied goes with the
// directory in the destructor.
copies_for_others::copies_for_others(const std::vector<std::string> &paths)
{
    // /tmp whatever TMPDIR says: TMPDIR may well be private to its owner.
    std::string pattern = "/tmp/fx-programs.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        why_ = "cannot make a directory under /tmp for the programs: " +
               std::string(strerror(errno));
        return;
    }
    dir_ = pattern;
    // mkdtemp left it at 0700, which would keep other users out.
    if (chmod(dir_.c_str(), 0755) != 0) {
        why_ = "cannot chmod " + dir_ + ": " + strerror(errno);
        return;
    }
    struct statvfs fs;
    // Checked separately because noexec does not show in the mode bits that others_can_run reads.
    if (statvfs(dir_.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
        why_ = "/tmp is mounted noexec: no program can be run from there";
        return;
    }
    for (const std::string &path : paths) {
        why_ = copy_runnable(path, of(path));
        if (!why_.empty())
            return;
        if (!others_can_run(of(path))) {
            why_ = "another user cannot reach " + of(path);
            return;
        }
    }
}

copies_for_others::~copies_for_others()
{
    if (!dir_.empty())
        remove_tree(dir_);
}

// Only builds the name. Paths that differ just in their directory map to the same copy.
std::string copies_for_others::of(const std::string &path) const
{
    return dir_ + "/" + base_name(path);
}

std::string tested_program::name() const
{
    std::string full = path;
    return full.substr(full.rfind('/') + 1);
}

void PrintTo(const tested_program &program, std::ostream *os)
{
    *os << program.name();
}

std::string program_case_name(const tested_program &program)
{
    return program.name();
}

std::string describe_size(size_t size)
{
    constexpr size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    std::string text;
    // Largest unit first, each leaving its remainder to the next, and units that do not occur are
    // left out: 1048653 gives "1 MiB", then 77 is below a KiB, so " + 77 bytes" follows.
    for (auto [unit, name] : {std::pair{GiB, " GiB"}, {MiB, " MiB"}, {KiB, " KiB"}}) {
        if (size >= unit) {
            text += (text.empty() ? "" : " + ") + std::to_string(size / unit) + name;
            size %= unit;
        }
    }
    if (size != 0 || text.empty())
        text += (text.empty() ? "" : " + ") + std::to_string(size) + (size == 1 ? " byte" : " bytes");
    return text;
}

std::string random_bytes(size_t size, unsigned seed)
{
    // The standard fixes mt19937's sequence, so a seed gives the same bytes everywhere, and a
    // shorter string is a prefix of a longer one.
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(gen() & 0xff);
    return bytes;
}

bool write_sparse_file(const std::string &path, off_t size,
                       const std::vector<std::pair<off_t, std::string>> &pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1)
        return false;
    // Sets the length without writing data, which leaves holes where the filesystem supports them.
    // A piece reaching past size would lengthen the file.
    bool made = ftruncate(fd, size) == 0;
    for (const auto &[offset, bytes] : pieces)
        made = made && pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    // Kept across close, which may overwrite the errno the caller is to see.
    int error = errno;
    close(fd);
    errno = error;
    return made;
}

std::string gtest_case_name(std::string name)
{
    // The cast matters for bytes above 127, since isalnum is undefined for negative values. "a-b"
    // and "a_b" both become "a_b", so names must differ in more than punctuation.
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // After a failed open the stream is already in error and write does nothing, so the one test
    // below covers both.
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    // Drops the file type and keeps setuid, setgid and sticky beside the permissions. stat follows
    // links, so this is the target's mode.
    return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (dir == nullptr)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<closed_fds_case> closed_fds_cases = {
    {"<&-", {0}},
    {">&-", {1}},
    {"2>&-", {2}},
    {"<&- >&- 2>&-", {0, 1, 2}},
};

bool have_program(const std::string &name)
{
    // The name goes into the shell's text unquoted, so it must be a plain word.
    return run({"sh", "-c", "command -v " + name}).status == 0;
}

namespace {

// The main thread's calls in a run of argv under strace, as strace prints
// them without the pid; injection counts per thread, so only these count.
std::vector<std::string> main_thread_calls(const std::vector<std::string> &argv,
                                           const run_options &options)
{
    std::string log_path;
    // Only the unique name is wanted here; strace opens the file itself by its path.
    close(capture_file(log_path));
    // With -f strace also follows threads and children and starts each line of the log with a pid,
    // which the loop below relies on.
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", log_path, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    run(traced, options);
    std::istringstream log(read_file(log_path));
    unlink(log_path.c_str());

    std::vector<std::string> calls;
    std::string main_pid, line;
    while (std::getline(log, line)) {
        std::string pid = line.substr(0, line.find(' '));
        // The first line is the execve of the program itself, so its pid is the main thread's.
        if (main_pid.empty())
            main_pid = pid;
        if (pid == main_pid)
            calls.push_back(line.substr(line.find_first_not_of(' ', pid.size())));
    }
    return calls;
}

bool is_call_of(const std::string &call, const std::string &syscall)
{
    // The parenthesis keeps "read" from matching "readlink(". Matching at the start also skips
    // "<... read resumed>", the second half of a call already counted.
    return call.compare(0, syscall.size() + 1, syscall + "(") == 0;
}

} // namespace

int strace_call_number(const std::vector<std::string> &argv, const std::string &syscall,
                       const std::string &after, const std::string &needle,
                       const run_options &options)
{
    std::string wanted = needle;
    // Captures path and descriptor of a successful open; a failed one ends in "= -1 ENOENT ..."
    // and does not match.
    const std::regex opened(R"re(^openat\(AT_FDCWD, "([^"]*)".*\)\s+= (\d+)$)re");
    bool seen_after = false;
    int number = 0;
    for (const std::string &call : main_thread_calls(argv, options)) {
        std::smatch m;
        if (std::regex_match(call, m, opened)) {
            std::string placeholder = "{" + m[1].str() + "}";
            // With the needle "read({a}", an openat of "a" that returned 3 turns it into "read(3".
            // The placeholder is then gone, so a later open of the same path changes nothing.
            for (size_t at; (at = wanted.find(placeholder)) != std::string::npos;)
                wanted.replace(at, placeholder.size(), m[2].str());
        }
        // Tested on calls of every kind, and before the match, so the line that contains after may
        // itself be the one found.
        seen_after = seen_after || call.find(after) != std::string::npos;
        if (!is_call_of(call, syscall))
            continue;
        // Calls before after count too, because strace's when= counts from the start: three reads
        // before it and a match on the next give 4.
        ++number;
        if (seen_after && call.find(wanted) != std::string::npos)
            return number;
    }
    return 0;
}

std::vector<traced_call> strace_calls(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &syscalls,
                                      const std::string &after, const run_options &options)
{
    std::vector<traced_call> found;
    std::map<std::string, int> counts;
    bool seen_after = false;
    for (const std::string &call : main_thread_calls(argv, options)) {
        seen_after = seen_after || call.find(after) != std::string::npos;
        for (const std::string &syscall : syscalls) {
            if (!is_call_of(call, syscall))
                continue;
            // Each name has its own count, starting from zero. A name listed twice in syscalls
            // would be counted twice per call.
            int number = ++counts[syscall];
            if (seen_after)
                found.push_back({syscall, number, call});
        }
    }
    return found;
}

run_result run_with_fault(const std::vector<std::string> &argv, const std::string &syscall,
                          const std::string &error, const std::string &when, const run_options &options)
{
    return run_with_injection(argv, syscall, "error=" + error, when, options);
}

run_result run_with_injection(const std::vector<std::string> &argv, const std::string &syscall,
                              const std::string &action, const std::string &when,
                              const run_options &options)
{
    // "read", "error=EIO" and "3" become "read:error=EIO:when=3".
    return run_with_injections(argv, {syscall + ":" + action + ":when=" + when}, options);
}

run_result run_with_injections(const std::vector<std::string> &argv,
                               const std::vector<std::string> &injections, const run_options &options)
{
    // The trace itself is thrown away so that it does not mix with the program's standard error.
    // strace ends with the status or signal of the program it ran, so the result reads as the
    // program's own.
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", "/dev/null"};
    for (const std::string &injection : injections)
        traced.insert(traced.end(), {"-e", "inject=" + injection});
    traced.push_back("--");
    traced.insert(traced.end(), argv.begin(), argv.end());
    return run(traced, options);
}
