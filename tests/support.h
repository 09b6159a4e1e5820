// Helpers for running the programs as a user would: in a private temporary
// directory, as a subprocess, with standard error captured byte for byte.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct run_result {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct run_options {
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;  // added to ours
    std::optional<rlim_t> nofile_soft;
    std::optional<rlim_t> nofile_hard;
    std::optional<uid_t> uid;   // drop to this uid (and its gid) before exec
    std::optional<rlim_t> stack_soft;  // bytes
    std::optional<rlim_t> nproc;  // soft and hard limit on the user's processes, set after the uid
    mode_t umask = 022;
    std::vector<int> closed_fds;  // of 0, 1 and 2: closed when the program starts
    bool stderr_broken_pipe = false;  // standard error a pipe with no reader left
    unsigned time_limit = 0;      // seconds before SIGALRM ends the program; 0: none
    std::vector<int> ignored_signals;  // ignored when the program starts, as under nohup
};

run_result run(const std::vector<std::string> &argv, const run_options &options = {});

// A program started by start_program and not yet waited for.
struct running_program {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

running_program start_program(const std::vector<std::string> &argv, const run_options &options = {});
// Waits for the program to end and collects what it wrote.
run_result finish_program(running_program &program);

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A user made for one test and removed with it, for the cases that root
// hides (process limits, directory permissions, capabilities).
class throwaway_user {
public:
    throwaway_user();
    ~throwaway_user();
    throwaway_user(const throwaway_user &) = delete;
    throwaway_user &operator=(const throwaway_user &) = delete;
    // Why no user could be made ("" when one was).
    const std::string &unavailable() const { return why_; }
    uid_t uid() const { return uid_; }

private:
    std::string name_;
    std::string why_;
    uid_t uid_ = 0;
};

// A Unix socket bound at path, or -1 where none can be made there (the
// path too long for an address, sockets refused).
int bind_unix_socket(const std::string &path);

// Whether a user other than the owner can reach and run the file at path
// (every directory above it searchable by others), as a throwaway user must.
bool others_can_run(const std::string &path);

// Why another user cannot reach the directory dir, whose own mode the test
// sets: a directory above it that others may not search ("" when none).
std::string unreachable_by_others(const std::string &dir);

// Copies of built files (programs, the shim) in a directory of their own
// under /tmp that every user can enter, removed with it.  A test that runs
// a program as another user runs these copies: the build tree may lie
// where only its owner can go, as a checkout in /root (mode 0700) does.
class copies_for_others {
public:
    explicit copies_for_others(const std::vector<std::string> &paths);
    ~copies_for_others();
    copies_for_others(const copies_for_others &) = delete;
    copies_for_others &operator=(const copies_for_others &) = delete;
    // Why another user cannot run the copies ("" when they can).
    const std::string &unavailable() const { return why_; }
    // The copy of the file given as path.
    std::string of(const std::string &path) const;

private:
    std::string dir_;
    std::string why_;
};

// A built program as a test parameter; it prints, and names its tests, by
// its file name rather than its path.
struct tested_program {
    const char *path;
    std::string name() const;
    operator std::string() const { return path; }
};
void PrintTo(const tested_program &program, std::ostream *os);
// The test name suffix gtest wants for a parameter that holds one.
std::string program_case_name(const tested_program &program);
// A name as gtest takes it for a case: every character but a letter or a
// digit made '_'.
std::string gtest_case_name(std::string name);

// A size as people write it: "0 bytes", "100 bytes", "1 MiB + 77 bytes".
std::string describe_size(size_t size);

std::string random_bytes(size_t size, unsigned seed);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// A file of `size` bytes that holds each piece's bytes at its offset and
// holes elsewhere; false, with errno set, where it cannot be made.
bool write_sparse_file(const std::string &path, off_t size,
                       const std::vector<std::pair<off_t, std::string>> &pieces);
bool exists(const std::string &path);
mode_t file_mode(const std::string &path);
// Names in the directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);

// Each way a shell can start a program with standard descriptors closed.
struct closed_fds_case {
    const char *shell;       // as a shell would write it: "2>&-"
    std::vector<int> fds;
};
extern const std::vector<closed_fds_case> closed_fds_cases;

bool have_program(const std::string &name);

// In a run of argv under strace, the number (counting from 1) of the first
// call of `syscall` made by the main thread whose strace line contains
// `needle`, looking only after a line that contains `after`; 0 if none.
// In the needle, {NAME} stands for the descriptor that openat of the path
// NAME returned, so "read({a}" is the first read of the file opened as a.
// Used to aim strace's fault injection (when=K) at one particular call.
int strace_call_number(const std::vector<std::string> &argv, const std::string &syscall,
                       const std::string &after, const std::string &needle,
                       const run_options &options = {});

// argv run under strace with the calls of syscall that `when` selects
// (strace's syntax: "3" the third, "1+" every one) failing with error.
run_result run_with_fault(const std::vector<std::string> &argv, const std::string &syscall,
                          const std::string &error, const std::string &when,
                          const run_options &options = {});

// The same with any of strace's injections: "error=EIO", "signal=SIGINT".
run_result run_with_injection(const std::vector<std::string> &argv, const std::string &syscall,
                              const std::string &action, const std::string &when,
                              const run_options &options = {});

// argv under strace with several injections, each as strace's -e inject=
// takes it: "pwrite64:error=EIO:when=3+", "read:signal=SIGTERM:when=7+".
run_result run_with_injections(const std::vector<std::string> &argv,
                               const std::vector<std::string> &injections,
                               const run_options &options = {});

// One call of the main thread in a traced run, as strace's when=K counts it.
struct traced_call {
    std::string syscall;
    int number;        // among the calls of the same syscall, from 1
    std::string line;  // "pwrite64(4, ...) = 1048576"
};

// The calls of the given syscalls that argv's main thread makes after a
// line that contains `after`, in order.
std::vector<traced_call> strace_calls(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &syscalls,
                                      const std::string &after, const run_options &options = {});

// Files of sysfs that read as short text but report a length of 4096 (or
// none): a copy must be refused with the advice below, which follows the
// source's name in fanout's refusal.
const char *const SYSFS_ATTRIBUTES[] = {
    "/sys/kernel/mm/transparent_hugepage/enabled",
    "/sys/devices/system/cpu/online",
    "/sys/kernel/uevent_seqnum",
    "/sys/power/state",
};
const std::string KERNEL_FILE_ADVICE =
    " does not report its length (a kernel file); copy it to a regular file first\n";

#endif
