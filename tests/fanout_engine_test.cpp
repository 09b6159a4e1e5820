// fanout's engine, I/O layers and tear-down under faults: failed closes,
// reads and writes, short reads, the file size limit, small stacks and
// address spaces, a broken or slow standard error.  Each case runs the built
// programs in a private directory and judges the exit status, standard
// error byte for byte and the copies left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace {

constexpr size_t BUFFER_SIZE = 512;
constexpr int NUM_ASYNC_IO = 5;

size_t chunks_of(size_t size)
{
    return (size + BUFFER_SIZE - 1) / BUFFER_SIZE;
}

std::string copy_name(const std::string &source, int index)
{
    return source + "." + std::to_string(index);
}

const tested_program fanout_layers[] = {{FANOUT_BIN}, {FANOUT_POSIX_BIN}};

// What a trace must look like: lines of reads then writes, in wait-list
// order.  `complete`: it ends with the newline of a pass whose last
// character handled the last write, with one "R" per chunk (more where
// reads came back short and were resumed, when `resumed_reads`) and at
// least one "W" per chunk and copy.
::testing::AssertionResult is_trace(const std::string &text, size_t chunks, int copies,
                                    bool complete, bool resumed_reads = false)
{
    if (complete && chunks == 0)
        return text == "\n" ? ::testing::AssertionSuccess()
                            : ::testing::AssertionFailure() << "an empty source's trace is one newline";
    if (complete && (text.size() < 2 || text.back() != '\n' || text[text.size() - 2] != 'W'))
        return ::testing::AssertionFailure() << "the trace does not end with the last write: "
                                             << text.substr(text.size() > 80 ? text.size() - 80 : 0);
    size_t reads_done = 0, writes_done = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        size_t reads = std::min(line.find_first_not_of("rR"), line.size());
        if (line.find_first_not_of("wW", reads) != std::string::npos)
            return ::testing::AssertionFailure() << "not a trace line: " << line.substr(0, 200);
        if (reads > size_t{NUM_ASYNC_IO} || line.size() - reads > size_t{NUM_ASYNC_IO} * copies)
            return ::testing::AssertionFailure() << "more requests than can be outstanding: " << line;
        if (end != std::string::npos && line.empty())
            return ::testing::AssertionFailure() << "a pass that examined no request";
        reads_done += static_cast<size_t>(std::count(line.begin(), line.end(), 'R'));
        writes_done += static_cast<size_t>(std::count(line.begin(), line.end(), 'W'));
    }
    if (complete && (resumed_reads ? reads_done < chunks : reads_done != chunks))
        return ::testing::AssertionFailure() << reads_done << " reads handled for " << chunks << " chunks";
    if (complete && writes_done < chunks * static_cast<size_t>(copies))
        return ::testing::AssertionFailure() << writes_done << " writes handled for " << chunks
                                             << " chunks to " << copies << " copies";
    return ::testing::AssertionSuccess();
}

// Standard error that is a trace, complete or not, followed by `report`.
::testing::AssertionResult is_trace_then(const std::string &err, const std::string &report,
                                         size_t chunks, int copies, bool complete_trace)
{
    if (err.size() < report.size() || err.compare(err.size() - report.size(), report.size(), report) != 0)
        return ::testing::AssertionFailure() << "does not end with the report " << report
                                             << ": " << err.substr(err.size() > 200 ? err.size() - 200 : 0);
    return is_trace(err.substr(0, err.size() - report.size()), chunks, copies, complete_trace);
}

// Every copy of `source` in `dir` holds exactly its bytes.
::testing::AssertionResult copies_equal(const std::string &dir, const std::string &source, int copies,
                                        const std::string &content)
{
    for (int i = 0; i < copies; ++i) {
        std::string copy = dir + "/" + copy_name(source, i);
        if (!exists(copy))
            return ::testing::AssertionFailure() << copy << " is missing";
        std::string got = read_file(copy);
        if (got != content)
            return ::testing::AssertionFailure() << copy << " differs from the source (" << got.size()
                                                 << " bytes for " << content.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> shell(const std::string &program, const std::string &script)
{
    return {"bash", "-c", script, program};
}

// The digits a strace line ends with after "= ": what the call returned;
// empty where it returned no number (an error, a call left unfinished).
std::string returned_number(const std::string &line)
{
    size_t at = line.rfind("= ");
    if (at == std::string::npos || at + 2 == line.size() ||
        line.find_first_not_of("0123456789", at + 2) != std::string::npos)
        return "";
    return line.substr(at + 2);
}

// The path of an `openat(AT_FDCWD, "path", ...)` strace line; empty for
// any other line.
std::string opened_path(const std::string &line)
{
    const std::string start = "openat(AT_FDCWD, \"";
    size_t end = line.find('"', start.size());
    if (line.compare(0, start.size(), start) != 0 || end == std::string::npos)
        return "";
    return line.substr(start.size(), end - start.size());
}

// Where `text` at `at` holds `word`, `at` moves past it.
bool skip_word(const std::string &text, size_t &at, const std::string &word)
{
    if (text.compare(at, word.size(), word) != 0)
        return false;
    at += word.size();
    return true;
}

// Where `text` at `at` holds at least one of `chars`, `at` moves past them.
bool skip_chars(const std::string &text, size_t &at, const char *chars)
{
    size_t end = text.find_first_not_of(chars, at);
    if (end == std::string::npos)
        end = text.size();
    bool any = end > at;
    at = end;
    return any;
}

// Where `text` at `at` holds a quoted string without quotes inside,
// `at` moves past it.
bool skip_quoted(const std::string &text, size_t &at)
{
    if (at >= text.size() || text[at] != '"')
        return false;
    size_t end = text.find('"', at + 1);
    if (end == std::string::npos)
        return false;
    at = end + 1;
    return true;
}

// The end of a note strace adds to standard error of its own that starts
// at `at`: the path it resolved for -P, and a race it notices in a
// thread's injected call; `at` where none starts there.
size_t strace_note_end(const std::string &err, size_t at)
{
    size_t end = at;
    if (skip_word(err, end, "strace: Requested path ") && skip_quoted(err, end) &&
        skip_word(err, end, " resolved into ") && skip_quoted(err, end) && skip_word(err, end, "\n"))
        return end;
    end = at;
    if (skip_chars(err, end, "0123456789") && skip_word(err, end, ": unexpectedly got no error (return value ") &&
        skip_chars(err, end, "-0123456789") && skip_word(err, end, ", error ") &&
        skip_chars(err, end, "0123456789") && skip_word(err, end, ")\n"))
        return end;
    return at;
}

// Standard error without the notes strace adds of its own, wherever they
// fall.
std::string without_strace_notes(const std::string &err)
{
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = strace_note_end(err, at);
        if (end != at) {
            at = end;
            continue;
        }
        kept += err[at++];
    }
    return kept;
}

bool built_with_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Whether the io_uring build can carry its runs on a ring here: the kernel
// sets one up for this process, as it would for the program.
std::string why_no_ring()
{
    if (!FANOUT_HAS_URING)
        return "fanout was built without liburing";
    struct io_uring_params params = {};
    long fd = syscall(__NR_io_uring_setup, 1, &params);
    if (fd < 0)
        return std::string("io_uring is not available here: ") + strerror(errno);
    close(static_cast<int>(fd));
    return "";
}

bool is_root()
{
    return geteuid() == 0;
}

// A filesystem of `type` mounted at dir/mnt for the life of the object: a
// tmpfs, or any other type on a loop device; unavailable() says why not
// where it cannot be had.
class scratch_mount {
public:
    scratch_mount(const temp_dir &dir, const std::string &type) : mnt_(dir / "mnt")
    {
        if (!is_root()) {
            why_ = "mounting needs root";
            return;
        }
        if (type == "tmpfs") {
            mkdir(mnt_.c_str(), 0755);
            run_result r = run({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", mnt_});
            if (r.status != 0)
                why_ = "cannot mount a tmpfs here: " + r.err;
            mounted_ = r.status == 0;
            return;
        }
        std::string mkfs = "mkfs." + type;
        if (!have_program(mkfs)) {
            why_ = mkfs + " is not installed";
            return;
        }
        std::string image = dir / (type + ".img");
        // XFS and Btrfs want 300 MB at least; the image is sparse.
        if (truncate_file(image, type == "xfs" || type == "btrfs" ? 320 << 20 : 64 << 20) != 0) {
            why_ = "cannot make the image";
            return;
        }
        run_result made = run({mkfs, "-q", type == "ext4" ? "-F" : "-f", image});
        if (made.status != 0) {
            why_ = mkfs + " failed: " + made.err;
            return;
        }
        mkdir(mnt_.c_str(), 0755);
        run_result mounted = run({"mount", "-o", "loop", image, mnt_});
        if (mounted.status != 0) {
            why_ = "cannot mount a loop device here: " + mounted.err;
            return;
        }
        mounted_ = true;
    }
    ~scratch_mount()
    {
        if (mounted_)
            run({"umount", mnt_});
    }
    scratch_mount(const scratch_mount &) = delete;
    scratch_mount &operator=(const scratch_mount &) = delete;

    const std::string &unavailable() const { return why_; }
    const std::string &path() const { return mnt_; }
    // Unmounts now, as a user would right after a run.
    run_result unmount()
    {
        run_result r = run({"umount", mnt_});
        mounted_ = r.status != 0;
        return r;
    }
    run_result remount(const temp_dir &dir, const std::string &type)
    {
        run_result r = run({"mount", "-o", "loop", dir / (type + ".img"), mnt_});
        mounted_ = r.status == 0;
        return r;
    }

private:
    static int truncate_file(const std::string &path, off_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return -1;
        int result = ftruncate(fd, size);
        close(fd);
        return result;
    }

    std::string mnt_;
    std::string why_;
    bool mounted_ = false;
};

// ---------------------------------------------------------------------------
// The engine on the scripted layer, whose transfers the test chooses.

run_result run_scripted(const temp_dir &dir, const std::string &script, int copies)
{
    run_options options;
    options.cwd = dir.path();
    options.env = {{"FANOUT_SCRIPT", script}};
    options.time_limit = 60;
    return run({FANOUT_SCRIPTED_BIN, std::to_string(copies), "src"}, options);
}

TEST(fanout_engine_scripted, short_reads_are_resumed_until_the_chunk_is_whole)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        temp_dir dir;
        size_t size = 97 * seed * seed % 9000 + seed;
        std::string content = random_bytes(size, seed);
        write_file(dir / "src", content);
        int copies = 1 + static_cast<int>(seed % 3);
        std::string script = "shortread;seed=" + std::to_string(seed) + (seed % 2 ? ";shortwrite" : "");
        run_result r = run_scripted(dir, script, copies);
        ASSERT_EQ(r.status, 0) << script << ": " << r.err.substr(0, 300);
        EXPECT_TRUE(is_trace(r.err, chunks_of(size), copies, true, true)) << script;
        ASSERT_TRUE(copies_equal(dir.path(), "src", copies, content)) << script;
    }
}

// One short read shown pass by pass: the only chunk's read comes back
// short, is asked for the rest in the next pass, and only the whole chunk
// is written.
TEST(fanout_engine_scripted, a_short_read_is_asked_for_the_rest_in_the_next_pass)
{
    temp_dir dir;
    std::string content = random_bytes(300, 5);
    write_file(dir / "src", content);
    for (unsigned seed = 1; seed <= 200; ++seed) {
        run_result r = run_scripted(dir, "shortread;seed=" + std::to_string(seed), 1);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(copies_equal(dir.path(), "src", 1, content)) << "seed " << seed;
        if (r.err.compare(0, 2, "R\n") == 0) {
            size_t at = 0;
            while (r.err.compare(at, 2, "R\n") == 0)
                at += 2;
            EXPECT_EQ(r.err.substr(at), "Rw\nW\n") << r.err;
            return;
        }
        EXPECT_EQ(r.err, "Rw\nW\n") << "seed " << seed;
    }
    FAIL() << "no seed cut the read short";
}

// A write that moves nothing is a full disk, reported as such, at whichever
// write of the run it happens; it is never tried again for ever.
TEST(fanout_engine_scripted, a_write_of_nothing_is_no_space_left)
{
    constexpr int copies = 2;
    constexpr size_t size = 1200;
    int writes = static_cast<int>(chunks_of(size)) * copies;
    for (int k = 1; k <= writes; ++k) {
        temp_dir dir;
        write_file(dir / "src", random_bytes(size, 31));
        run_result r = run_scripted(dir, "zerowrite=" + std::to_string(k), copies);
        EXPECT_EQ(r.status, 1) << "write " << k << (r.status == 128 + SIGALRM ? ": hung" : "");
        EXPECT_TRUE(is_trace_then(r.err, "WError in async write I/O processing (28): No space left on device\n",
                                  chunks_of(size), copies, false))
            << "write " << k;
    }
}

// A sparse source cut, during the run, to a length inside its last hole:
// no read finds the end early, since the holes are not read, yet the
// copies would be given the length the source no longer has.  Reported as
// a source cut short, never exit 0.
TEST(fanout_engine_scripted, a_sparse_source_cut_inside_a_hole_is_reported)
{
    temp_dir dir;
    std::string src = dir / "src";
    ASSERT_TRUE(write_sparse_file(src, 1 << 20, {{0, random_bytes(4096, 35)}})) << strerror(errno);
    int fd = open(src.c_str(), O_RDONLY);
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    close(fd);
    if (hole != 4096)
        GTEST_SKIP() << "the filesystem here shows no hole after the data";
    run_result r = run_scripted(dir, "shrink=8192", 2);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(is_trace_then(r.err, "Source file shrank while being copied\n", chunks_of(4096), 2, false));
}

// A request that ends with EINTR has moved nothing and is asked again, at
// whichever request of the run it happens; it is never a failure.
TEST(fanout_engine_scripted, an_interrupted_request_is_asked_again)
{
    constexpr int copies = 2;
    constexpr size_t size = 1200;
    std::string content = random_bytes(size, 33);
    int requests = static_cast<int>(chunks_of(size)) * (copies + 1);
    for (int k = 1; k <= requests; ++k) {
        temp_dir dir;
        write_file(dir / "src", content);
        run_result r = run_scripted(dir, "interrupted=" + std::to_string(k), copies);
        EXPECT_EQ(r.status, 0) << "request " << k << ": " << r.err;
        EXPECT_EQ(r.err.find_first_not_of("rRwW\n"), std::string::npos) << "request " << k << ": " << r.err;
        // The interrupted request is looked at once more than the others.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'R') + std::count(r.err.begin(), r.err.end(), 'W'),
                  requests + 1)
            << "request " << k << ": " << r.err;
        EXPECT_TRUE(copies_equal(dir.path(), "src", copies, content)) << "request " << k;
    }
}

// ---------------------------------------------------------------------------
// A fault at every close, read, write and ring call of a small run, found
// by a run under strace first: never exit 0 unless every copy is whole.

constexpr size_t FAULT_SOURCE_SIZE = 1200;
constexpr int FAULT_COPIES = 2;

enum class fault_outcome {
    report,            // exit 1: a trace, then exactly `report`
    report_after_run,  // the same, after the whole trace
    cut,               // exit 1: a trace cut where standard error failed, nothing more
    cut_or_complete,   // that, or the run never made the call: exit 0, all whole
    report_or_complete,
    complete,          // exit 0, trace and copies whole: the call's failure is harmless
};

struct fault_row {
    std::string injection;  // strace's -e inject=...
    std::string path;       // strace -P: only calls on this file; "" for all
    std::string call;       // the call as the dry run printed it
    fault_outcome outcome;
    std::string report;
};

std::string error_text(const std::string &error)
{
    return error == "EIO" ? "Input/output error" : "No space left on device";
}

const char *const FAULT_ERRORS[] = {"EIO", "ENOSPC"};

// The rows for the calls of the main thread after the last copy is opened:
// each close (of a copy, the source, the ring), each write of the trace,
// each io_uring_enter.
std::vector<fault_row> main_thread_rows(const std::string &program, const temp_dir &dir)
{
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {program, std::to_string(FAULT_COPIES), "src"};
    std::vector<traced_call> calls = strace_calls(
        argv, {"openat", "io_uring_setup", "close", "write", "io_uring_enter"}, "",
        options);
    std::string last_copy = "openat(AT_FDCWD, \"" + copy_name("src", FAULT_COPIES - 1) + "\"";
    auto start = std::find_if(calls.begin(), calls.end(), [&](const traced_call &c) {
        return c.line.compare(0, last_copy.size(), last_copy) == 0;
    });
    EXPECT_NE(start, calls.end()) << "the dry run opened no copy";
    std::map<std::string, std::string> opened;  // descriptor -> name
    size_t guaranteed_writes = chunks_of(FAULT_SOURCE_SIZE) * (FAULT_COPIES + 1) + 1;
    int first_enter = 0;
    std::vector<fault_row> rows;
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        std::string fd = returned_number(it->line);
        if ((it->syscall == "openat" || it->syscall == "io_uring_setup") && !fd.empty()) {
            std::string name = it->syscall == "openat" ? opened_path(it->line) : "";
            opened[fd] = name.empty() ? "the ring" : name;
        }
        if (it < start || it->syscall == "openat")
            continue;
        for (const char *error : FAULT_ERRORS) {
            fault_row row{it->syscall + ":error=" + error + ":when=" + std::to_string(it->number), "",
                          it->line, fault_outcome::complete, ""};
            std::string text = error_text(error);
            if (it->syscall == "close") {
                // The descriptor's digits alone: strace splits a call that
                // another thread interrupts ("close(5 <unfinished ...>").
                std::string fd = it->line.substr(6, it->line.find_first_not_of("0123456789", 6) - 6);
                std::string file = opened.count(fd) ? opened[fd] : "";
                if (file == "src") {
                    row.outcome = fault_outcome::report_after_run;
                    row.report = "Cannot close source file src: " + text + "\n";
                } else if (file.compare(0, 4, "src.") == 0) {
                    row.outcome = fault_outcome::report_after_run;
                    row.report = "Cannot close copy file " + file + ": " + text + "\n";
                }
                // The ring's own descriptor: it holds no file by then.
            } else if (it->syscall == "write") {
                if (it->line.compare(0, 8, "write(2,") != 0)
                    continue;
                row.outcome = static_cast<size_t>(it->number) <= guaranteed_writes
                                  ? fault_outcome::cut
                                  : fault_outcome::cut_or_complete;
            } else if (it->syscall == "io_uring_enter") {
                if (first_enter == 0)
                    first_enter = it->number;
                row.outcome = it->number == first_enter ? fault_outcome::report
                                                        : fault_outcome::report_or_complete;
                row.report = "io_uring_enter: " + text + "\n";
            }
            // io_uring_setup refused: the run goes to POSIX AIO.
            rows.push_back(row);
        }
    }
    return rows;
}

// The row for the one-byte read at the source's measured end, made before
// any copy is opened and on every layer: refused before the trace begins.
std::vector<fault_row> end_probe_rows()
{
    std::vector<fault_row> rows;
    for (const char *error : FAULT_ERRORS)
        rows.push_back({std::string("pread64:error=") + error + ":when=1", "src",
                        "the read at the end of src", fault_outcome::report,
                        "Cannot read source file src: " + error_text(error) + "\n"});
    return rows;
}

// The rows for the reads of the source and the writes to each copy, made
// on the platform's threads, or (the writes alone) by the io_uring layer's
// thread to copies on the filesystems it writes to itself: the K-th call on
// that file fails.  The reads of the source come after the read at its end.
std::vector<fault_row> request_rows(bool with_reads)
{
    std::vector<fault_row> rows;
    auto chunks = static_cast<int>(chunks_of(FAULT_SOURCE_SIZE));
    for (const char *error : FAULT_ERRORS) {
        std::string text = error_text(error);
        for (int k = 1; k <= chunks; ++k) {
            if (with_reads)
                rows.push_back({std::string("pread64:error=") + error + ":when=" + std::to_string(k + 1), "src",
                            "read " + std::to_string(k) + " of src",
                            k == 1 ? fault_outcome::report : fault_outcome::report_or_complete,
                            "RError in async read I/O processing (" +
                                std::to_string(std::string(error) == "EIO" ? EIO : ENOSPC) + "): " +
                                text + "\n"});
            for (int copy = 0; copy < FAULT_COPIES; ++copy)
                rows.push_back({std::string("pwrite64:error=") + error + ":when=" + std::to_string(k),
                                copy_name("src", copy),
                                "write " + std::to_string(k) + " to " + copy_name("src", copy),
                                k == 1 ? fault_outcome::report : fault_outcome::report_or_complete,
                                "WError in async write I/O processing (" +
                                    std::to_string(std::string(error) == "EIO" ? EIO : ENOSPC) +
                                    "): " + text + "\n"});
        }
    }
    return rows;
}

// Where the io_uring layer makes the writes to a regular file itself.
bool writes_made_by_the_thread(const std::string &dir)
{
    struct statfs fs;
    if (!FANOUT_HAS_URING || statfs(dir.c_str(), &fs) != 0)
        return false;
    for (long magic : std::initializer_list<long>{EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC})
        if (static_cast<long>(fs.f_type) == magic)
            return true;
    return false;
}

class fanout_faults : public ::testing::TestWithParam<tested_program> {};

TEST_P(fanout_faults, every_failed_call_is_one_report_and_status_1)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const std::string program = GetParam();
    std::string content = random_bytes(FAULT_SOURCE_SIZE, 41);
    std::vector<fault_row> rows;
    bool inline_writes = false;
    {
        temp_dir dry;
        write_file(dry / "src", content);
        rows = main_thread_rows(program, dry);
        inline_writes = program == FANOUT_BIN && writes_made_by_the_thread(dry.path());
    }
    std::vector<fault_row> probe = end_probe_rows();
    rows.insert(rows.end(), probe.begin(), probe.end());
    if (program == FANOUT_POSIX_BIN || inline_writes) {
        std::vector<fault_row> more = request_rows(program == FANOUT_POSIX_BIN);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    size_t closes = 0, failed = 0;
    for (const fault_row &row : rows) {
        closes += row.injection.compare(0, 6, "close:") == 0 && row.outcome != fault_outcome::complete;
        temp_dir dir;
        write_file(dir / "src", content);
        // -P needs the file to exist; a copy that exists is truncated anyway.
        for (int i = 0; i < FAULT_COPIES; ++i)
            write_file(dir / copy_name("src", i), "old");
        run_options options;
        options.cwd = dir.path();
        options.time_limit = 60;
        std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", "/dev/null"};
        if (!row.path.empty())
            traced.insert(traced.end(), {"-P", row.path});
        traced.insert(traced.end(), {"-e", "inject=" + row.injection, "--", program,
                                     std::to_string(FAULT_COPIES), "src"});
        run_result r = run(traced, options);
        std::string err = without_strace_notes(r.err);
        std::string what = row.injection + " (" + row.call + ")";
        size_t chunks = chunks_of(FAULT_SOURCE_SIZE);
        bool whole = r.status == 0 && is_trace(err, chunks, FAULT_COPIES, true) &&
                     copies_equal(dir.path(), "src", FAULT_COPIES, content);
        ASSERT_NE(r.status, 128 + SIGALRM) << what << ": hung";
        switch (row.outcome) {
        case fault_outcome::report:
        case fault_outcome::report_after_run:
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_TRUE(is_trace_then(err, row.report, chunks, FAULT_COPIES,
                                      row.outcome == fault_outcome::report_after_run))
                << what;
            break;
        case fault_outcome::report_or_complete:
            if (r.status == 0) {
                EXPECT_TRUE(whole) << what << ": exit 0 without every copy whole: " << err;
            } else {
                EXPECT_TRUE(r.status == 1 && is_trace_then(err, row.report, chunks, FAULT_COPIES, false))
                    << what << ": status " << r.status << ": " << err;
            }
            break;
        case fault_outcome::cut:
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_TRUE(is_trace(err, chunks, FAULT_COPIES, false)) << what;
            break;
        case fault_outcome::cut_or_complete:
            EXPECT_TRUE(r.status == 0 ? whole : r.status == 1 && is_trace(err, chunks, FAULT_COPIES, false))
                << what << ": status " << r.status << ": " << err;
            break;
        case fault_outcome::complete:
            EXPECT_TRUE(whole) << what << ": status " << r.status << ": " << err;
            break;
        }
        failed += r.status == 1;
    }
    // The copies' and the source's closes always come after the run.
    EXPECT_EQ(closes, size_t{FAULT_COPIES + 1} * std::size(FAULT_ERRORS)) << "closes found by the dry run";
    EXPECT_GT(failed, closes);
    RecordProperty("fault_rows", static_cast<int>(rows.size()));
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_faults, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// Copies released when fanout ends: runnable at once, their filesystem
// unmountable at once.

class fanout_release : public ::testing::TestWithParam<tested_program> {};

TEST_P(fanout_release, an_executable_copy_runs_right_after_every_run)
{
    if (GetParam().path == std::string(FANOUT_BIN))
        if (std::string why = why_no_ring(); !why.empty())
            GTEST_SKIP() << why;
    temp_dir dir;
    write_file(dir / "t", read_file("/bin/true"));
    chmod((dir / "t").c_str(), 0755);
    run_options options;
    options.cwd = dir.path();
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        // An existing copy keeps its mode, so t.0 stays executable.
        write_file(dir / "t.0", "");
        chmod((dir / "t.0").c_str(), 0755);
        run_result r = run(shell(GetParam(), "\"$0\" 1 t 2>/dev/null && ./t.0"), options);
        ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    }
    auto took = std::chrono::steady_clock::now() - began;
    RecordProperty("loop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_P(fanout_release, the_filesystem_unmounts_right_after_every_run)
{
    if (GetParam().path == std::string(FANOUT_BIN))
        if (std::string why = why_no_ring(); !why.empty())
            GTEST_SKIP() << why;
    temp_dir dir;
    scratch_mount fs(dir, "ext4");
    if (!fs.unavailable().empty())
        GTEST_SKIP() << fs.unavailable();
    std::string content = random_bytes(100000, 51);
    // Run from outside the mount and from inside it, in turn.
    for (int i = 0; i < 6; ++i) {
        write_file(fs.path() + "/src", content);
        run_options options;
        options.cwd = i % 2 == 0 ? dir.path() : fs.path();
        run_result r = run({GetParam(), "3", fs.path() + "/src"}, options);
        ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
        ASSERT_TRUE(copies_equal(fs.path(), "src", 3, content));
        run_result unmounted = fs.unmount();
        ASSERT_EQ(unmounted.status, 0) << "run " << i << ": " << unmounted.err;
        ASSERT_EQ(fs.remount(dir, "ext4").status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_release, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// FUSE filesystems: one whose reads come back with fewer bytes than asked,
// in the middle of the file (tests/short_read_fs.py, mounted with
// direct_io), and one whose writes each take 3 ms (tests/slow_write_fs.py).

enum class fuse_kind { short_reads, slow_writes };

class fuse_mount {
public:
    explicit fuse_mount(const temp_dir &dir, fuse_kind kind = fuse_kind::short_reads, const std::string &name = "")
        : root_(dir / ("real" + name)), mnt_(dir / ("mnt" + name)), log_(dir / "short.log")
    {
        if (!is_root()) {
            why_ = "mounting FUSE without fusermount needs root";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no /dev/fuse here";
            return;
        }
        if (run({"/usr/bin/python3", "-c", "import fusepy"}).status != 0) {
            why_ = "python3-fusepy is not installed (bash scripts/install-deps.sh)";
            return;
        }
        mkdir(root_.c_str(), 0755);
        mkdir(mnt_.c_str(), 0755);
        daemon_ = kind == fuse_kind::short_reads
                      ? start_program({"/usr/bin/python3", SHORT_READ_FS, root_, mnt_, log_})
                      : start_program({"/usr/bin/python3", SLOW_WRITE_FS, root_, mnt_, "3"});
        started_ = true;
        // Ready once the mount point is a FUSE filesystem; a daemon that
        // has ended will never mount it.
        for (int i = 0; i < 1000; ++i) {
            struct statfs fs;
            if (statfs(mnt_.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == FUSE_SUPER_MAGIC)
                return;
            if (waitpid(daemon_.pid, nullptr, WNOHANG) == daemon_.pid) {
                started_ = false;
                why_ = "the FUSE filesystem ended before it was mounted";
                return;
            }
            usleep(10000);
        }
        why_ = "the FUSE filesystem did not come up";
    }
    ~fuse_mount()
    {
        if (!started_)
            return;
        run({"umount", mnt_});
        kill(daemon_.pid, SIGTERM);
        finish_program(daemon_);
    }
    fuse_mount(const fuse_mount &) = delete;
    fuse_mount &operator=(const fuse_mount &) = delete;

    const std::string &unavailable() const { return why_; }
    const std::string &root() const { return root_; }
    const std::string &path() const { return mnt_; }
    size_t short_replies() const
    {
        std::string log = exists(log_) ? read_file(log_) : "";
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }

private:
    std::string root_, mnt_, log_;
    std::string why_;
    running_program daemon_;
    bool started_ = false;
};

struct short_read_case {
    tested_program program;
    size_t size;
    int copies;
};

void PrintTo(const short_read_case &c, std::ostream *os)
{
    *os << c.program.name() << ", " << describe_size(c.size) << ", " << c.copies
        << (c.copies == 1 ? " copy" : " copies");
}

class fanout_short_reads : public ::testing::TestWithParam<short_read_case> {};

TEST_P(fanout_short_reads, copies_equal_a_source_whose_reads_come_back_short)
{
    const short_read_case &c = GetParam();
    temp_dir dir;
    fuse_mount fs(dir);
    if (!fs.unavailable().empty())
        GTEST_SKIP() << fs.unavailable();
    std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    write_file(fs.root() + "/src", content);
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 120;
    run_result r = run({c.program, std::to_string(c.copies), fs.path() + "/src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(is_trace(r.err, chunks_of(c.size), c.copies, true, true));
    EXPECT_TRUE(copies_equal(fs.root(), "src", c.copies, content));
    EXPECT_GT(fs.short_replies(), 0u) << "no read came back short, so nothing was tested";
}

std::vector<short_read_case> short_read_cases()
{
    std::vector<short_read_case> cases;
    for (const tested_program &program : fanout_layers)
        for (auto [size, copies] : {std::pair<size_t, int>{1500, 1}, {2561, 3}, {300000, 3}})
            cases.push_back({program, size, copies});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_short_reads, ::testing::ValuesIn(short_read_cases()),
                         [](const auto &info) {
                             return info.param.program.name() + "_size" +
                                    std::to_string(info.param.size) + "_n" +
                                    std::to_string(info.param.copies);
                         });

// A FUSE file that reports a fifth of what it reads: cat would give all of
// it, so copies of the reported length would be cut short with status 0.
// Refused before any copy is made.
class fanout_understated_source : public ::testing::TestWithParam<tested_program> {};

TEST_P(fanout_understated_source, is_refused_before_any_copy_is_made)
{
    temp_dir dir;
    fuse_mount fs(dir);
    if (!fs.unavailable().empty())
        GTEST_SKIP() << fs.unavailable();
    write_file(fs.root() + "/src.understated", random_bytes(5000, 71));
    write_file(fs.root() + "/src.understated.1", "an earlier copy\n");
    std::string source = fs.path() + "/src.understated";
    struct stat st;
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 1000) << "the filesystem does not understate the size";
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 60;
    run_result r = run({GetParam(), "2", source}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Source file " + source +
                         " does not report its length; copy it to a regular file first\n");
    EXPECT_EQ(list_dir(fs.root()), (std::vector<std::string>{"src.understated", "src.understated.1"}));
    EXPECT_EQ(read_file(fs.root() + "/src.understated.1"), "an earlier copy\n");
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_understated_source, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

// ---------------------------------------------------------------------------
// The file size limit: a write past it fails with EFBIG on every layer and
// filesystem, where the kernel would otherwise send SIGXFSZ.

struct fsize_case {
    tested_program program;
    const char *filesystem;  // "tmpfs", "ext4", "xfs"
    bool as_user_without_processes;
    // Without workers every write costs the kernel a few retries: a smaller
    // source and limit there.
    size_t source_size() const { return as_user_without_processes ? 300000 : 5000000; }
    size_t limit_blocks() const { return as_user_without_processes ? 200 : 2000; }  // of 1 KiB
};

void PrintTo(const fsize_case &c, std::ostream *os)
{
    *os << c.program.name() << " on " << c.filesystem
        << (c.as_user_without_processes ? ", a user with no process to spare" : "");
}

class fanout_file_size_limit : public ::testing::TestWithParam<fsize_case> {};

TEST_P(fanout_file_size_limit, a_copy_past_the_limit_is_file_too_large)
{
    const fsize_case &c = GetParam();
    temp_dir dir;
    scratch_mount fs(dir, c.filesystem);
    if (!fs.unavailable().empty())
        GTEST_SKIP() << fs.unavailable();
    const std::string &where = fs.path();
    write_file(where + "/src", random_bytes(c.source_size(), 61));
    run_options options;
    options.cwd = where;
    options.time_limit = 120;
    std::unique_ptr<throwaway_user> user;
    std::unique_ptr<copies_for_others> copies;  // of the program the user runs
    std::string program = c.program.path;
    if (c.as_user_without_processes) {
        user = std::make_unique<throwaway_user>();
        if (!user->unavailable().empty())
            GTEST_SKIP() << user->unavailable();
        copies = std::make_unique<copies_for_others>(std::vector<std::string>{c.program.path});
        if (!copies->unavailable().empty())
            GTEST_SKIP() << copies->unavailable();
        if (std::string why = unreachable_by_others(dir.path()); !why.empty())
            GTEST_SKIP() << why;
        program = copies->of(c.program.path);
        chmod(dir.path().c_str(), 0755);
        chmod(where.c_str(), 0777);
        options.uid = user->uid();
        // No thread or io_uring worker can be started: cancelled requests
        // are written with pwrite on the program's own thread.
        options.nproc = 1;
        options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    }
    run_result r = run(shell(program, "ulimit -f " + std::to_string(c.limit_blocks()) +
                                            "; exec \"$0\" 2 src"),
                       options);
    EXPECT_NE(r.status, 128 + SIGXFSZ) << "killed by SIGXFSZ";
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_trace_then(r.err, "WError in async write I/O processing (27): File too large\n",
                              chunks_of(c.source_size()), 2, false));
    for (int i = 0; i < 2; ++i) {
        struct stat st;
        ASSERT_EQ(stat((where + "/" + copy_name("src", i)).c_str(), &st), 0);
        EXPECT_LE(static_cast<size_t>(st.st_size), c.limit_blocks() * 1024);
    }
    // A run that failed part-way holds its copies no longer than one that
    // succeeded: the filesystem unmounts at once.
    run_result unmounted = fs.unmount();
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
}

std::vector<fsize_case> fsize_cases()
{
    std::vector<fsize_case> cases;
    for (const tested_program &program : fanout_layers)
        for (const char *filesystem : {"tmpfs", "ext4", "xfs"})
            cases.push_back({program, filesystem, false});
    // The program makes its writes on ext4 itself, with no worker to start.
    if (FANOUT_HAS_URING)
        cases.push_back({{FANOUT_BIN}, "ext4", true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_file_size_limit, ::testing::ValuesIn(fsize_cases()),
                         [](const auto &info) {
                             return info.param.program.name() + "_" + info.param.filesystem +
                                    (info.param.as_user_without_processes ? "_no_processes" : "");
                         });

// ---------------------------------------------------------------------------
// Many copies under a small stack and a bounded address space: the wait on
// a long list must not overflow the program's stack.  A clear end, never a
// signal.

struct limits_case {
    tested_program program;
    int stack_kib;
    int address_space_kib;
    int copies;
};

void PrintTo(const limits_case &c, std::ostream *os)
{
    *os << c.program.name() << ", ulimit -s " << c.stack_kib << " -v " << c.address_space_kib << ", "
        << c.copies << " copies";
}

class fanout_small_limits : public ::testing::TestWithParam<limits_case> {};

TEST_P(fanout_small_limits, many_copies_end_clearly)
{
    const limits_case &c = GetParam();
    if (built_with_address_sanitizer())
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    constexpr rlim_t files = 20000;
    if (!is_root())
        GTEST_SKIP() << "raising the hard open-file limit to " << files << " needs root";
    if (!have_program("setarch"))
        GTEST_SKIP() << "setarch (util-linux) is not installed";
    temp_dir dir;
    std::string content = random_bytes(3000, 71);
    write_file(dir / "src", content);
    run_options options;
    options.cwd = dir.path();
    options.nofile_soft = files;
    options.nofile_hard = files;
    options.time_limit = 300;
    // The stack limit counts the environment and the kernel's random offset
    // of the stack too (up to 8 KiB): with 16 KiB, a large environment or an
    // unlucky offset would end the program before its first instruction.
    // Both are taken out (env -i, setarch -R), so that what is measured is
    // the program's own use.
    std::string script = "ulimit -s " + std::to_string(c.stack_kib) + "; ulimit -v " +
                         std::to_string(c.address_space_kib) + "; exec \"$0\" " + std::to_string(c.copies) + " src";
    run_result r = run({"setarch", "-R", "env", "-i", "bash", "-c", script, c.program}, options);
    ASSERT_TRUE(r.status == 0 || r.status == 1)
        << "status " << r.status << ": " << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    if (r.status == 0) {
        EXPECT_TRUE(is_trace(r.err, chunks_of(content.size()), c.copies, true))
            << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        EXPECT_EQ(list_dir(dir.path()).size(), size_t(c.copies) + 1);
        EXPECT_TRUE(copies_equal(dir.path(), "src", c.copies, content));
    } else {
        // One report, after at most a trace: scanned, since a regular
        // expression over a trace this long recurses past the stack.
        size_t report = r.err.find_first_not_of("rRwW\n");
        ASSERT_NE(report, std::string::npos) << "no report after the trace";
        EXPECT_EQ(r.err.find('\n', report), r.err.size() - 1)
            << "not one report line: " << r.err.substr(report, 300);
        EXPECT_TRUE(is_trace(r.err.substr(0, report), chunks_of(content.size()), c.copies, false));
    }
}

std::vector<limits_case> limits_cases()
{
    std::vector<limits_case> cases;
    for (const tested_program &program : fanout_layers) {
        cases.push_back({program, 2048, 24000, 19980});
        cases.push_back({program, 2048, 20000, 19980});
        cases.push_back({program, 2048, 16000, 19980});
        cases.push_back({program, 256, 24000, 19980});
        cases.push_back({program, 16, 40000, 3000});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_small_limits, ::testing::ValuesIn(limits_cases()),
                         [](const auto &info) {
                             return info.param.program.name() + "_s" +
                                    std::to_string(info.param.stack_kib) + "_v" +
                                    std::to_string(info.param.address_space_kib) + "_n" +
                                    std::to_string(info.param.copies);
                         });

// ---------------------------------------------------------------------------
// Standard error that fails, fills up or goes away.

constexpr size_t STDERR_SOURCE_SIZE = size_t{1} << 20;
constexpr int STDERR_COPIES = 3;

// program, in dir, with standard error the write end of a pipe of one page
// that the caller reads; `nonblocking` sets O_NONBLOCK on it.
struct piped_program {
    pid_t pid = -1;
    int reader = -1;
};

piped_program start_with_stderr_pipe(const std::string &program, const temp_dir &dir, bool nonblocking)
{
    piped_program p;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return p;
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (nonblocking)
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    p.pid = fork();
    if (p.pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(ends[1], 2);
        close_range(3, ~0U, 0);
        if (chdir(dir.path().c_str()) != 0)
            _exit(127);
        alarm(300);
        execl(program.c_str(), program.c_str(), std::to_string(STDERR_COPIES).c_str(), "src",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    p.reader = ends[0];
    return p;
}

int wait_status(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

class fanout_stderr : public ::testing::TestWithParam<tested_program> {};

// A non-blocking pipe that its reader empties slowly: every character of
// the trace arrives, none is dropped for want of room.
TEST_P(fanout_stderr, a_slow_nonblocking_pipe_receives_the_whole_trace)
{
    temp_dir dir;
    std::string content = random_bytes(STDERR_SOURCE_SIZE, 81);
    write_file(dir / "src", content);
    piped_program p = start_with_stderr_pipe(GetParam(), dir, true);
    ASSERT_GT(p.pid, 0);
    // Far slower than the trace is written, so the pipe is full most of
    // the time.
    std::string trace;
    char chunk[64];
    for (;;) {
        ssize_t got = read(p.reader, chunk, sizeof chunk);
        if (got <= 0)
            break;
        trace.append(chunk, static_cast<size_t>(got));
        usleep(1000);
    }
    close(p.reader);
    int status = wait_status(p.pid);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(is_trace(trace, chunks_of(STDERR_SOURCE_SIZE), STDERR_COPIES, true));
    EXPECT_TRUE(copies_equal(dir.path(), "src", STDERR_COPIES, content));
}

// A reader that goes away part-way: the run ends with status 1 (no SIGPIPE)
// and says nothing more, since standard error is where it would say it.
TEST_P(fanout_stderr, a_pipe_whose_reader_leaves_mid_run_ends_it_with_status_1)
{
    temp_dir dir;
    write_file(dir / "src", random_bytes(STDERR_SOURCE_SIZE, 82));
    piped_program p = start_with_stderr_pipe(GetParam(), dir, false);
    ASSERT_GT(p.pid, 0);
    // The whole trace holds at least a character per request, 2048 x 4:
    // read 2000 of them, and more than the pipe's 4096 bytes are still to
    // be written when the reader goes.
    std::string trace;
    char chunk[4096];
    while (trace.size() < 2000) {
        ssize_t got = read(p.reader, chunk, std::min(sizeof chunk, 2000 - trace.size()));
        if (got <= 0)
            break;
        trace.append(chunk, static_cast<size_t>(got));
    }
    close(p.reader);
    int status = wait_status(p.pid);
    EXPECT_NE(status, 128 + SIGPIPE);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(is_trace(trace, chunks_of(STDERR_SOURCE_SIZE), STDERR_COPIES, false));
}

// In the order a row reads, not the one that packs best.
struct stderr_case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char *name;
    const char *shell;  // how the run's standard error is set up
    bool broken_pipe;   // a pipe with no reader from the start
    int status;
    bool trace_kept;    // the trace is written whole somewhere the test reads
};

const stderr_case stderr_cases[] = {
    {"closed", "exec \"$0\" 3 src 2>&-", false, 0, false},
    {"dev_full", "exec \"$0\" 3 src 2>/dev/full", false, 1, false},
    {"pipe_with_no_reader", "exec \"$0\" 3 src", true, 1, false},
    {"pipe_read_whole", "set -o pipefail; \"$0\" 3 src 2>&1 | cat", false, 0, true},
};

void PrintTo(const std::tuple<tested_program, stderr_case> &param, std::ostream *os)
{
    *os << std::get<0>(param).name() << ", " << std::get<1>(param).shell;
}

class fanout_stderr_table
    : public ::testing::TestWithParam<std::tuple<tested_program, stderr_case>> {};

TEST_P(fanout_stderr_table, exit_1_or_a_whole_trace_never_a_signal)
{
    const auto &[program, c] = GetParam();
    temp_dir dir;
    std::string content = random_bytes(100000, 83);
    write_file(dir / "src", content);
    run_options options;
    options.cwd = dir.path();
    options.stderr_broken_pipe = c.broken_pipe;
    options.time_limit = 120;
    run_result r = run(shell(program, c.shell), options);
    EXPECT_NE(r.status, 128 + SIGPIPE);
    EXPECT_EQ(r.status, c.status);
    if (c.trace_kept) {
        EXPECT_TRUE(is_trace(r.out, chunks_of(content.size()), 3, true));
    }
    if (r.status == 0) {
        EXPECT_TRUE(copies_equal(dir.path(), "src", 3, content));
    }
}

INSTANTIATE_TEST_SUITE_P(layers, fanout_stderr, ::testing::ValuesIn(fanout_layers),
                         [](const auto &info) { return program_case_name(info.param); });

INSTANTIATE_TEST_SUITE_P(table, fanout_stderr_table,
                         ::testing::Combine(::testing::ValuesIn(fanout_layers),
                                            ::testing::ValuesIn(stderr_cases)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name() + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Copies across filesystems: which requests the thread makes itself and
// which go on the ring, as strace sees the real program make them.  A
// write that the thread makes is one pwrite64 on the copy; one on the ring
// is none (the kernel or its workers write); a read the thread makes is a
// pread64 of the source, beside the one-byte read at its measured end.

// Where a file may be put: "dir" (the test's directory), a scratch "tmpfs",
// "ext4", "xfs" or "btrfs", the slow "fuse" filesystem, or (a copy only)
// "device", a node with /dev/null's numbers at the copy's name.
class places {
public:
    // The directory for `place`, mounted on first use; empty, with
    // unavailable() saying why, where it cannot be had.
    std::string dir_of(const std::string &place)
    {
        if (place == "dir" || place == "device")
            return base_.path();
        if (dirs_.count(place) == 0) {
            dirs_[place] = std::make_unique<temp_dir>();
            if (place == "fuse") {
                fuse_ = std::make_unique<fuse_mount>(*dirs_[place], fuse_kind::slow_writes);
                if (!fuse_->unavailable().empty())
                    why_ = fuse_->unavailable();
            } else {
                mounts_[place] = std::make_unique<scratch_mount>(*dirs_[place], place);
                if (!mounts_[place]->unavailable().empty())
                    why_ = mounts_[place]->unavailable();
            }
        }
        if (!why_.empty())
            return "";
        return place == "fuse" ? fuse_->path() : mounts_[place]->path();
    }
    const std::string &unavailable() const { return why_; }

private:
    temp_dir base_;
    std::map<std::string, std::unique_ptr<temp_dir>> dirs_;
    std::map<std::string, std::unique_ptr<scratch_mount>> mounts_;
    std::unique_ptr<fuse_mount> fuse_;
    std::string why_;
};

bool is_measured_local(const std::string &dir)
{
    return writes_made_by_the_thread(dir);
}

// The source `src` in the directory of source_place, with a copy name for
// each of copy_places: a link to a file made in that place's directory, or
// a device node; the run's directory, or "" with `why` set.
std::string lay_out(places &where, const std::string &source_place, const std::vector<std::string> &copy_places,
                    const std::string &content, std::string &why)
{
    std::string run_dir = where.dir_of(source_place);
    if (run_dir.empty()) {
        why = where.unavailable();
        return "";
    }
    write_file(run_dir + "/src", content);
    for (size_t i = 0; i < copy_places.size(); ++i) {
        std::string name = run_dir + "/" + copy_name("src", static_cast<int>(i));
        const std::string &place = copy_places[i];
        if (place == "device") {
            if (mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                why = std::string("no device node can be made here: ") + strerror(errno);
                return "";
            }
            continue;
        }
        std::string dir = where.dir_of(place);
        if (dir.empty()) {
            why = where.unavailable();
            return "";
        }
        if (dir == run_dir)
            continue;
        std::string target = dir + "/" + copy_name("src", static_cast<int>(i));
        write_file(target, "");
        if (symlink(target.c_str(), name.c_str()) != 0) {
            why = std::string("no link can be made: ") + strerror(errno);
            return "";
        }
    }
    return run_dir;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// How many calls of `syscall` in a strace -f -y log name the file at path.
size_t calls_on(const std::string &log, const std::string &syscall, const std::string &path)
{
    std::string needle = syscall + "(";
    size_t count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        size_t open = log.find('<', at);
        size_t close = open == std::string::npos ? open : log.find('>', open);
        if (close != std::string::npos && log.compare(open + 1, close - open - 1, path) == 0)
            ++count;
    }
    return count;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

struct layout_case {
    const char *name;
    const char *source;
    std::vector<std::string> copies;
};

void PrintTo(const layout_case &c, std::ostream *os)
{
    *os << c.name;
}

const layout_case layout_cases[] = {
    {"all_on_the_test_directory", "dir", {"dir", "dir", "dir"}},
    {"all_on_tmpfs", "tmpfs", {"tmpfs", "tmpfs", "tmpfs"}},
    {"copy_0_on_tmpfs", "dir", {"tmpfs", "dir", "dir"}},
    {"copy_0_on_xfs_the_rest_on_ext4", "ext4", {"xfs", "ext4", "ext4"}},
    {"copy_0_on_btrfs", "dir", {"btrfs", "dir"}},
    {"copy_0_on_slow_fuse", "dir", {"fuse", "dir", "dir"}},
    {"copy_0_on_the_test_directory_the_rest_on_slow_fuse", "dir", {"dir", "fuse", "fuse"}},
    {"all_on_slow_fuse", "dir", {"fuse", "fuse", "fuse"}},
    {"a_device_among_them", "dir", {"dir", "device", "dir"}},
    {"source_on_fuse", "fuse", {"dir", "dir"}},
};

class fanout_copy_layouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(fanout_copy_layouts, each_copy_is_written_the_way_its_filesystem_needs)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const layout_case &c = GetParam();
    places where;
    size_t size = 40 * BUFFER_SIZE + 77;
    std::string content = random_bytes(size, 96);
    std::string why;
    std::string run_dir = lay_out(where, c.source, c.copies, content, why);
    if (run_dir.empty())
        GTEST_SKIP() << why;
    auto copies = static_cast<int>(c.copies.size());
    std::string log_path = where.dir_of("dir") + "/strace.log";
    run_options options;
    options.cwd = run_dir;
    options.time_limit = 120;
    run_result r = run({"strace", "-f", "-qq", "-y", "-e", "trace=pwrite64,pread64,io_uring_enter", "-o",
                        log_path, FANOUT_BIN, std::to_string(copies), "src"},
                       options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    std::string err = without_strace_notes(r.err);
    EXPECT_TRUE(is_trace(err, chunks_of(size), copies, true));
    std::string log = read_file(log_path);
    bool source_here = std::string(c.source) == "tmpfs" || std::string(c.source) == "fuse";
    bool all_here = source_here;
    EXPECT_EQ(calls_on(log, "pread64", real_path(run_dir + "/src")), source_here ? chunks_of(size) + 1 : 1)
        << "reads of the source";
    for (int i = 0; i < copies; ++i) {
        std::string copy = real_path(run_dir + "/" + copy_name("src", i));
        const std::string &place = c.copies[i];
        bool here = place != "fuse" && place != "device" && is_measured_local(where.dir_of(place));
        all_here = all_here && here;
        EXPECT_EQ(calls_on(log, "pwrite64", copy), here ? chunks_of(size) : 0) << "writes to " << place << " copy " << i;
        if (place != "device") {
            EXPECT_EQ(read_file(copy), content) << "copy " << i << " on " << place;
        }
    }
    // Nothing on the ring but the no-op that tries it, where the thread
    // makes every request; a request made by the thread is complete when
    // first polled.
    size_t enters = count_of(log, "io_uring_enter(");
    if (all_here) {
        EXPECT_EQ(enters, 1u) << log.substr(0, 500);
        EXPECT_EQ(err.find_first_of("rw"), std::string::npos) << err.substr(0, 300);
    } else {
        EXPECT_GT(enters, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(table, fanout_copy_layouts, ::testing::ValuesIn(layout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Copies on a filesystem whose writes each take 3 ms, beside copies on the
// test's directory, in either order: their writes are on the ring, shown
// in progress ("w") pass after pass, and overlap, so the run takes well
// under the time the slow writes would take one after another.
struct slow_case {
    const char *name;
    std::vector<std::string> copies;
};

void PrintTo(const slow_case &c, std::ostream *os)
{
    *os << c.name;
}

const slow_case slow_cases[] = {
    {"fast_copy_first", {"dir", "fuse", "fuse", "fuse"}},
    {"fast_copy_last", {"fuse", "fuse", "fuse", "dir"}},
    {"fast_and_slow_in_turn", {"fuse", "dir", "fuse", "dir"}},
};

class fanout_slow_copies : public ::testing::TestWithParam<slow_case> {};

TEST_P(fanout_slow_copies, overlap_and_show_in_progress)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    const slow_case &c = GetParam();
    places where;
    size_t size = 64 * 1024 + 300;
    std::string content = random_bytes(size, 97);
    std::string why;
    std::string run_dir = lay_out(where, "dir", c.copies, content, why);
    if (run_dir.empty())
        GTEST_SKIP() << why;
    auto copies = static_cast<int>(c.copies.size());
    run_options options;
    options.cwd = run_dir;
    options.time_limit = 120;
    auto start = std::chrono::steady_clock::now();
    run_result r = run({FANOUT_BIN, std::to_string(copies), "src"}, options);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_trace(r.err, chunks_of(size), copies, true));
    for (int i = 0; i < copies; ++i)
        EXPECT_EQ(read_file(real_path(run_dir + "/" + copy_name("src", i))), content) << "copy " << i;
    size_t lines = count_of(r.err, "\n"), lines_in_progress = 0;
    for (size_t at = 0; at < r.err.size();) {
        size_t end = r.err.find('\n', at);
        lines_in_progress += r.err.substr(at, end - at).find('w') != std::string::npos;
        at = end + 1;
    }
    EXPECT_GT(2 * lines_in_progress, lines) << r.err.substr(0, 300);
    size_t slow = static_cast<size_t>(std::count(c.copies.begin(), c.copies.end(), "fuse"));
    auto one_after_another = std::chrono::milliseconds(3 * chunks_of(size) * slow);
    EXPECT_LT(took, one_after_another);
    EXPECT_EQ(list_dir(run_dir).size(), size_t(copies) + 1);
}

INSTANTIATE_TEST_SUITE_P(table, fanout_slow_copies, ::testing::ValuesIn(slow_cases),
                         [](const auto &info) { return std::string(info.param.name); });


} // namespace
