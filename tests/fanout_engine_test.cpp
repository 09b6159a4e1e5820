// fanout's engine, I/O layers and tear-down under faults: failed closes,
// reads and writes, short reads, the file size limit, small stacks and
// address spaces, a broken or slow standard error.  Each case runs the built
// programs in a private directory and judges the exit status, standard
// error byte for byte and the copies left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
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

// Whether the io_uring build carries its runs on a ring here: the test-only
// build that says so on standard output.
std::string why_no_ring()
{
    if (!FANOUT_HAS_URING)
        return "fanout was built without liburing";
    temp_dir dir;
    write_file(dir / "src", "x");
    run_options options;
    options.cwd = dir.path();
    run_result r = run({FANOUT_LAYER_REPORT_BIN, "1", "src"}, options);
    if (r.status != 0 || r.out.compare(0, 8, "io_uring") != 0)
        return "io_uring is not available here: " + r.out + r.err;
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
// each io_uring_enter and io_uring_register.
std::vector<fault_row> main_thread_rows(const std::string &program, const temp_dir &dir)
{
    run_options options;
    options.cwd = dir.path();
    std::vector<std::string> argv = {program, std::to_string(FAULT_COPIES), "src"};
    std::vector<traced_call> calls = strace_calls(
        argv, {"openat", "io_uring_setup", "close", "write", "io_uring_enter", "io_uring_register"}, "",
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
            } else if (it->syscall == "io_uring_register" &&
                       it->line.find("IORING_UNREGISTER_FILES") != std::string::npos) {
                row.outcome = fault_outcome::report_after_run;
                row.report = "io_uring_unregister_files: " + text + "\n";
            }
            // io_uring_setup refused: the run goes to POSIX AIO; a file table
            // or a descriptor the ring refuses: plain descriptors.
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
// on the platform's threads: the K-th call on that file fails.  The reads
// of the source come after the read at its end.
std::vector<fault_row> platform_thread_rows()
{
    std::vector<fault_row> rows;
    auto chunks = static_cast<int>(chunks_of(FAULT_SOURCE_SIZE));
    for (const char *error : FAULT_ERRORS) {
        std::string text = error_text(error);
        for (int k = 1; k <= chunks; ++k) {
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

class fanout_faults : public ::testing::TestWithParam<tested_program> {};

TEST_P(fanout_faults, every_failed_call_is_one_report_and_status_1)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const std::string program = GetParam();
    std::string content = random_bytes(FAULT_SOURCE_SIZE, 41);
    std::vector<fault_row> rows;
    {
        temp_dir dry;
        write_file(dry / "src", content);
        rows = main_thread_rows(program, dry);
    }
    std::vector<fault_row> probe = end_probe_rows();
    rows.insert(rows.end(), probe.begin(), probe.end());
    if (program == FANOUT_POSIX_BIN) {
        std::vector<fault_row> more = platform_thread_rows();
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
// A FUSE source that answers reads with fewer bytes than asked, in the
// middle of the file (tests/short_read_fs.py, mounted with direct_io).

class fuse_mount {
public:
    explicit fuse_mount(const temp_dir &dir) : root_(dir / "real"), mnt_(dir / "mnt"), log_(dir / "short.log")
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
        daemon_ = start_program({"/usr/bin/python3", SHORT_READ_FS, root_, mnt_, log_});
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
    // The program as shipped makes its writes on ext4 itself; the build
    // with every request on the ring has them cancelled for want of a
    // worker and carried out.
    if (FANOUT_HAS_URING) {
        cases.push_back({{FANOUT_BIN}, "ext4", true});
        cases.push_back({{FANOUT_SETUP_RING_ONLY_BIN}, "ext4", true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_file_size_limit, ::testing::ValuesIn(fsize_cases()),
                         [](const auto &info) {
                             return info.param.program.name() + "_" + info.param.filesystem +
                                    (info.param.as_user_without_processes ? "_no_processes" : "");
                         });

// ---------------------------------------------------------------------------
// Many copies under a small stack and a bounded address space: the helper
// thread that waits on long lists may not get its stack, and the wait must
// then not overflow the program's own.  A clear end, never a signal.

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

// On the platform's POSIX AIO a wait list too long for the thread's stack
// is waited on by a helper thread with a stack sized for it: seen as the
// one thread started with a stack of 256 KiB or more (the platform's own
// I/O threads get a few KiB).  A short list starts no such thread.
struct waiter_case {
    int copies;
    bool helper_expected;
};

void PrintTo(const waiter_case &c, std::ostream *os)
{
    *os << c.copies << " copies";
}

class fanout_posix_waiter : public ::testing::TestWithParam<waiter_case> {};

TEST_P(fanout_posix_waiter, a_long_wait_list_gets_a_thread_of_its_own)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    const waiter_case &c = GetParam();
    temp_dir dir;
    std::string content = random_bytes(3000, 51);
    write_file(dir / "src", content);
    run_options options;
    options.cwd = dir.path();
    options.time_limit = 120;
    run_result r = run({"strace", "-f", "-qq", "-e", "trace=clone3,clone", "-o", dir / "threads", "--",
                        FANOUT_POSIX_BIN, std::to_string(c.copies), "src"},
                       options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(copies_equal(dir.path(), "src", c.copies, content));
    // Only the threads the program's own thread starts: the platform's I/O
    // threads start more of their own, with the default stack.
    std::string threads = read_file(dir / "threads");
    std::string main_pid = threads.substr(0, threads.find(' '));
    size_t big_stacks = 0;
    const std::string field = "stack_size=";
    for (size_t start = 0; start < threads.size();) {
        size_t end = std::min(threads.find('\n', start), threads.size());
        std::string line = threads.substr(start, end - start);
        start = end + 1;
        size_t at = line.find(field);
        if (line.compare(0, main_pid.size() + 1, main_pid + " ") != 0 || at == std::string::npos)
            continue;
        big_stacks += strtoull(line.c_str() + at + field.size(), nullptr, 0) >= 256ULL * 1024;
    }
    EXPECT_EQ(big_stacks, c.helper_expected ? 1u : 0u) << threads.substr(0, 2000);
}

// 5 x (N + 1) entries: 1505 past the 1024 waited on directly, 15 within.
const waiter_case waiter_cases[] = {{300, true}, {2, false}};

INSTANTIATE_TEST_SUITE_P(table, fanout_posix_waiter, ::testing::ValuesIn(waiter_cases),
                         [](const auto &info) { return std::to_string(info.param.copies) + "_copies"; });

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
// The layer that carried a run, as the test-only reporting build says it.

// The reporting build's line for a ring set up as the program sets it up:
// `start`, then the flags of the first set-up the kernel took, then `tail`.
bool is_default_ring_report(const std::string &out, const std::string &start, const std::string &tail = "\n")
{
    for (const char *flags : {", single_issuer, coop_taskrun", ", coop_taskrun", ""})
        if (out == start + flags + tail)
            return true;
    return false;
}

bool on_filesystem(const std::string &path, long magic)
{
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

bool on_ext4(const std::string &path)
{
    return on_filesystem(path, EXT4_SUPER_MAGIC);
}

// What the program as shipped chooses for a source and its copies in `dir`:
// whether it keeps its thread and io-wq workers on one CPU, spins before
// it sleeps, makes its writes or reads itself.
struct shipped_setup {
    bool pinned = false;
    bool spins = false;
    bool writes_inline = false;
    bool reads_inline = false;
};

shipped_setup shipped_setup_for(const std::string &dir, int copies)
{
    shipped_setup s;
    (void)copies;
    s.pinned = on_filesystem(dir, XFS_SUPER_MAGIC);
    s.writes_inline = on_ext4(dir) || on_filesystem(dir, TMPFS_MAGIC) || on_filesystem(dir, BTRFS_SUPER_MAGIC);
    s.reads_inline = on_filesystem(dir, TMPFS_MAGIC);
    return s;
}

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

// The number at `at` in `text`, moving `at` past it; -1 where there is
// none or it is too long to be a CPU.
int scan_cpu(const std::string &text, size_t &at)
{
    int cpu = 0;
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - start >= 5)
            return -1;
        cpu = cpu * 10 + (text[at] - '0');
        ++at;
    }
    return at == start || cpu >= CPU_SETSIZE ? -1 : cpu;
}

// The CPUs of a list as the kernel and taskset write them ("0-3,5"), in
// order; empty where `list` is not one.
std::vector<int> parse_cpu_list(const std::string &list)
{
    std::vector<int> cpus;
    size_t at = 0;
    for (;;) {
        int first = scan_cpu(list, at);
        int last = first;
        if (first >= 0 && at < list.size() && list[at] == '-') {
            ++at;
            last = scan_cpu(list, at);
        }
        if (first < 0 || last < first)
            return {};
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.push_back(cpu);
        if (at == list.size())
            return cpus;
        if (list[at] != ',')
            return {};
        ++at;
    }
}

std::string cpu_list(const std::vector<int> &cpus)
{
    std::string list;
    for (int cpu : cpus)
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

// The CPU named right after `label` in a report line; -1 if none is.
int cpu_after(const std::string &out, const std::string &label)
{
    size_t at = out.find(label);
    if (at == std::string::npos)
        return -1;
    at += label.size();
    return scan_cpu(out, at);
}

// The CPUs the report line says the thread had after the run, as listed.
std::string cpus_after(const std::string &out)
{
    const std::string label = ", then CPUs ";
    size_t at = out.rfind(label);
    if (at == std::string::npos || out.empty() || out.back() != '\n')
        return "";
    return out.substr(at + label.size(), out.size() - 1 - at - label.size());
}

// Checks the reporting build's line against what the program as shipped
// chooses in `dir`: the descriptors it registers before it chooses, the
// ring as the kernel took it, then the set-up, with the CPU it was pinned
// to and the CPUs it had after.  A reason to skip where the kernel
// refused the pinning, else empty.
std::string check_shipped_report(const std::string &out, const std::string &dir, int copies,
                                 const std::vector<int> &given = allowed_cpus())
{
    shipped_setup s = shipped_setup_for(dir, copies);
    std::string fixed = "io_uring, fixed files for " + std::to_string(copies + (s.reads_inline ? 0 : 1)) +
                        " descriptors";
    std::string tail = s.writes_inline ? ", writes made inline\n" : "\n";
    if (!s.pinned) {
        EXPECT_TRUE(is_default_ring_report(out, fixed, tail)) << out;
        return "";
    }
    const std::string pinned = ", pinned to CPU ";
    size_t at = out.find(pinned);
    if (at == std::string::npos) {
        EXPECT_TRUE(is_default_ring_report(out, fixed, tail)) << out;
        return "the kernel refused the pinning: " + out;
    }
    EXPECT_TRUE(is_default_ring_report(out.substr(0, at) + "\n", fixed)) << out;
    size_t after = at + pinned.size();
    EXPECT_GE(scan_cpu(out, after), 0) << out;
    std::string expected = std::string(s.spins ? ", spins 50 us" : "") + (s.writes_inline ? ", writes made inline" : "") +
                           ", then CPUs " + cpu_list(given) + "\n";
    EXPECT_EQ(out.substr(std::min(after, out.size())), expected) << out;
    return "";
}

TEST(fanout_layer_report, fixed_files_are_used_for_copies_past_the_first_soft_limit)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 3100)
        GTEST_SKIP() << "the hard limit on open files is below 3100";
    temp_dir dir;
    std::string content = random_bytes(1000, 91);
    write_file(dir / "src", content);
    run_options options;
    options.cwd = dir.path();
    // The copies need the soft limit raised; the table is sized after that.
    options.nofile_soft = 1024;
    run_result r = run({FANOUT_LAYER_REPORT_BIN, "3000", "src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    if (std::string why = check_shipped_report(r.out, dir.path(), 3000); !why.empty())
        GTEST_SKIP() << why;
    EXPECT_TRUE(is_trace(r.err, chunks_of(1000), 3000, true));
    EXPECT_TRUE(copies_equal(dir.path(), "src", 3000, content));
}

TEST(fanout_layer_report, a_refused_ring_is_reported_as_posix_aio)
{
    if (!FANOUT_HAS_URING)
        GTEST_SKIP() << "fanout was built without liburing";
    temp_dir dir;
    write_file(dir / "src", random_bytes(3000, 92));
    run_options options;
    options.cwd = dir.path();
    run_result setup = run({NO_URING_LAUNCHER_BIN, "38", FANOUT_LAYER_REPORT_BIN, "2", "src"}, options);
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(setup.out, "POSIX AIO, no io_uring ring could be set up\n");
    if (!why_no_ring().empty())
        GTEST_SKIP() << why_no_ring();
    run_result enter = run({NO_URING_LAUNCHER_BIN, "--enter", "1", FANOUT_LAYER_REPORT_BIN, "2", "src"},
                           options);
    ASSERT_EQ(enter.status, 0) << enter.err;
    EXPECT_EQ(enter.out, "POSIX AIO, io_uring refused at its first submission\n");
}

// ---------------------------------------------------------------------------
// The ring set-ups the program leaves out, in the builds that ask for one:
// each makes the same copies and a trace of the same grammar, and says on
// standard output that it ran (or that the kernel refused it).

struct ring_setup_case {
    const char *name;
    const char *program;
    const char *reported;  // what the report line holds when the set-up ran; null: none
    // Requests the thread makes itself, whose descriptors are never
    // registered with the ring.
    bool writes_inline = false;
    bool reads_inline = false;
};

void PrintTo(const ring_setup_case &c, std::ostream *os)
{
    *os << c.name;
}

const ring_setup_case ring_setup_cases[] = {
    {"as_shipped", FANOUT_LAYER_REPORT_BIN, nullptr},
    {"defer_taskrun", FANOUT_SETUP_DEFER_TASKRUN_BIN, ", single_issuer, defer_taskrun"},
    {"pinned", FANOUT_SETUP_PINNED_BIN, ", pinned to CPU "},
    {"max_workers", FANOUT_SETUP_MAX_WORKERS_BIN, ", at most 2 io-wq workers"},
    {"sqpoll", FANOUT_SETUP_SQPOLL_BIN, ", sqpoll on CPU "},
    {"spin", FANOUT_SETUP_SPIN_BIN, ", spins 50 us"},
    {"spin_pinned", FANOUT_SETUP_SPIN_PINNED_BIN, ", pinned to CPU "},
    {"spin_defer_taskrun", FANOUT_SETUP_SPIN_DEFER_TASKRUN_BIN, ", single_issuer, defer_taskrun"},
    {"one_worker", FANOUT_SETUP_ONE_WORKER_BIN, ", at most 1 io-wq worker"},
    {"spin_one_worker", FANOUT_SETUP_SPIN_ONE_WORKER_BIN, ", at most 1 io-wq worker, spins 50 us"},
    {"async_writes", FANOUT_SETUP_ASYNC_WRITES_BIN, ", writes flagged async"},
    {"spin_async_writes", FANOUT_SETUP_SPIN_ASYNC_WRITES_BIN, ", spins 50 us, writes flagged async"},
    {"spin_sqpoll_apart", FANOUT_SETUP_SPIN_SQPOLL_APART_BIN, ", sqpoll and io-wq on CPU "},
    {"async_one_worker", FANOUT_SETUP_ASYNC_ONE_WORKER_BIN, ", at most 1 io-wq worker, writes flagged async"},
    {"spin_async_one_worker", FANOUT_SETUP_SPIN_ASYNC_ONE_WORKER_BIN,
     ", at most 1 io-wq worker, spins 50 us, writes flagged async"},
    {"pinned_apart", FANOUT_SETUP_PINNED_APART_BIN, ", io-wq on CPU "},
    {"spin_pinned_apart", FANOUT_SETUP_SPIN_PINNED_APART_BIN, ", io-wq on CPU "},
    {"inline_writes", FANOUT_SETUP_INLINE_WRITES_BIN, ", writes made inline", true},
    {"inline_io", FANOUT_SETUP_INLINE_IO_BIN, ", writes made inline, reads made inline", true, true},
    {"ring_only", FANOUT_SETUP_RING_ONLY_BIN, ", ring only"},
};

const int ring_setup_copies[] = {1, 4, 16};

class fanout_ring_setup : public ::testing::TestWithParam<std::tuple<ring_setup_case, int>> {};

TEST_P(fanout_ring_setup, makes_whole_copies_and_a_trace)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    const ring_setup_case &setup = std::get<0>(GetParam());
    int copies = std::get<1>(GetParam());
    temp_dir dir;
    // Past the five slots, with a short last chunk.
    size_t size = 40 * BUFFER_SIZE + 77;
    std::string content = random_bytes(size, 93);
    write_file(dir / "src", content);
    run_options options;
    options.cwd = dir.path();
    run_result r = run({setup.program, std::to_string(copies), "src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(is_trace(r.err, chunks_of(size), copies, true));
    EXPECT_TRUE(copies_equal(dir.path(), "src", copies, content));
    EXPECT_EQ(list_dir(dir.path()).size(), size_t(copies) + 1);
    int registered = (setup.writes_inline ? 0 : copies) + (setup.reads_inline ? 0 : 1);
    std::string fixed = "io_uring, fixed files for " + std::to_string(registered) + " descriptors";
    if (setup.reported == nullptr) {
        if (std::string why = check_shipped_report(r.out, dir.path(), copies); !why.empty())
            GTEST_SKIP() << why;
        return;
    }
    ASSERT_EQ(r.out.compare(0, fixed.size(), fixed), 0) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    if (r.out.find(setup.reported) == std::string::npos)
        GTEST_SKIP() << "the kernel refused the set-up: " << r.out;
}

// ---------------------------------------------------------------------------
// Where a run's threads may run, as the kernel has it while the run is
// under way: /proc/PID/task/*/status of the program and its io-wq workers.

// What a file of /proc holds; empty where it cannot be read (the thread
// has ended).
std::string read_proc_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    close(fd);
    return text;
}

struct task_cpus {
    pid_t tid;
    std::string comm;
    std::vector<int> cpus;  // Cpus_allowed_list
};

std::vector<task_cpus> tasks_of(pid_t pid)
{
    std::vector<task_cpus> tasks;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &tid : list_dir(dir)) {
        std::string status = read_proc_file(dir + "/" + tid + "/status");
        const std::string label = "\nCpus_allowed_list:";
        size_t at = status.find(label);
        if (at == std::string::npos)
            continue;
        at += label.size();
        while (at < status.size() && (status[at] == '\t' || status[at] == ' '))
            ++at;
        size_t end = status.find('\n', at);
        std::string comm = read_proc_file(dir + "/" + tid + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        tasks.push_back({static_cast<pid_t>(std::strtol(tid.c_str(), nullptr, 10)), comm,
                         parse_cpu_list(status.substr(at, end == std::string::npos ? end : end - at))});
    }
    return tasks;
}

bool is_io_worker(const task_cpus &task)
{
    return task.comm.compare(0, 8, "iou-wrk-") == 0;
}

std::string describe(const std::vector<task_cpus> &tasks)
{
    std::string text;
    for (const task_cpus &task : tasks)
        text += task.comm + " (" + std::to_string(task.tid) + "): " + cpu_list(task.cpus) + "\n";
    return text;
}

bool within(const std::vector<int> &cpus, const std::vector<int> &set)
{
    for (int cpu : cpus)
        if (std::find(set.begin(), set.end(), cpu) == set.end())
            return false;
    return !cpus.empty();
}

// argv started in dir with standard output into out_path and standard
// error the write end of a pipe of one page that the caller reads: the
// run goes no faster than its trace is read.
piped_program start_reading_slowly(const std::vector<std::string> &argv, const std::string &dir,
                                   const std::string &out_path)
{
    piped_program p;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return p;
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(ends[1], 2);
        close_range(3, ~0U, 0);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        alarm(300);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    p.reader = ends[0];
    return p;
}

// Up to `size` more bytes of the trace (fewer where the run ends first).
void read_trace(int reader, std::string &trace, size_t size)
{
    char chunk[4096];
    while (size != 0) {
        ssize_t got = read(reader, chunk, std::min(size, sizeof chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        trace.append(chunk, static_cast<size_t>(got));
        size -= static_cast<size_t>(got);
    }
}

// The CPUs a run is given with taskset: the last two allowed (so that the
// set is not simply the first ones), or the one there is.
std::vector<int> cpus_to_give()
{
    std::vector<int> allowed = allowed_cpus();
    if (allowed.size() > 2)
        allowed.erase(allowed.begin(), allowed.end() - 2);
    return allowed;
}

// The program as shipped chooses by the copies' filesystem and their
// number: on each, the same copies and trace, the report of the set-up it
// should have, and while the run is under way, the threads where that
// set-up puts them: the thread and its io-wq workers on one CPU of those
// given where it pins, the thread on all of them where it does not.
struct pinning_case {
    const char *filesystem;
    int copies;
};

void PrintTo(const pinning_case &c, std::ostream *os)
{
    *os << c.copies << (c.copies == 1 ? " copy on " : " copies on ") << c.filesystem;
}

const pinning_case pinning_cases[] = {
    {"ext4", 1}, {"ext4", 4}, {"xfs", 1}, {"xfs", 4}, {"tmpfs", 1}, {"tmpfs", 4}, {"btrfs", 1}, {"btrfs", 4},
};

class fanout_pinning_by_filesystem : public ::testing::TestWithParam<pinning_case> {};

TEST_P(fanout_pinning_by_filesystem, sets_the_ring_up_for_it)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    if (!have_program("taskset"))
        GTEST_SKIP() << "taskset is not installed";
    const pinning_case &c = GetParam();
    temp_dir dir;
    scratch_mount fs(dir, c.filesystem);
    if (!fs.unavailable().empty())
        GTEST_SKIP() << fs.unavailable();
    size_t size = (size_t{8} << 20) + 77;
    std::string content = random_bytes(size, 95);
    write_file(fs.path() + "/src", content);
    std::vector<int> given = cpus_to_give();
    piped_program p = start_reading_slowly(
        {"taskset", "-c", cpu_list(given), FANOUT_LAYER_REPORT_BIN, std::to_string(c.copies), "src"}, fs.path(),
        dir / "out");
    ASSERT_GT(p.pid, 0);
    // Well past the first chunks' writes, where the set-up is chosen; the
    // run then waits for the pipe to be read again.
    std::string trace;
    read_trace(p.reader, trace, 8192);
    std::vector<task_cpus> tasks = tasks_of(p.pid);
    read_trace(p.reader, trace, SIZE_MAX);
    close(p.reader);
    // More than the pipe holds was still to come: the run was under way.
    EXPECT_GT(trace.size(), size_t{8192 + 4096});
    ASSERT_EQ(wait_status(p.pid), 0) << trace.substr(0, 300);
    EXPECT_TRUE(is_trace(trace, chunks_of(size), c.copies, true));
    EXPECT_TRUE(copies_equal(fs.path(), "src", c.copies, content));
    std::string out = read_file(dir / "out");
    shipped_setup s = shipped_setup_for(fs.path(), c.copies);
    EXPECT_EQ(s.pinned, std::string(c.filesystem) == "xfs");
    if (std::string why = check_shipped_report(out, fs.path(), c.copies, given); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_FALSE(tasks.empty());
    const task_cpus &thread = tasks.front().tid == p.pid ? tasks.front() : tasks.back();
    ASSERT_EQ(thread.tid, p.pid) << describe(tasks);
    if (!s.pinned) {
        EXPECT_EQ(thread.cpus, given) << describe(tasks);
        return;
    }
    ASSERT_EQ(thread.cpus.size(), 1u) << describe(tasks);
    EXPECT_TRUE(within(thread.cpus, given)) << describe(tasks);
    EXPECT_EQ(cpu_after(out, ", pinned to CPU "), thread.cpus[0]) << out;
    for (const task_cpus &task : tasks) {
        if (is_io_worker(task)) {
            EXPECT_EQ(task.cpus, thread.cpus) << describe(tasks);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, fanout_pinning_by_filesystem, ::testing::ValuesIn(pinning_cases),
                         [](const auto &info) {
                             return std::string(info.param.filesystem) + "_" + std::to_string(info.param.copies) +
                                    "_copies";
                         });

// A CPU taken offline through sysfs for the life of the object, and always
// brought back online after (root, and a kernel with CPU hotplug).
class cpu_taken_offline {
public:
    explicit cpu_taken_offline(int cpu) : path_("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online")
    {
        if (access(path_.c_str(), W_OK) != 0) {
            why_ = path_ + " cannot be written: CPU hotplug is not possible here";
            return;
        }
        if (!put("0"))
            why_ = "CPU " + std::to_string(cpu) + " cannot be taken offline: " + strerror(errno);
        else
            offline_ = true;
    }
    ~cpu_taken_offline() { bring_back(); }
    cpu_taken_offline(const cpu_taken_offline &) = delete;
    cpu_taken_offline &operator=(const cpu_taken_offline &) = delete;

    const std::string &unavailable() const { return why_; }
    bool bring_back()
    {
        if (offline_) {
            for (int attempt = 0; attempt < 50 && !put("1"); ++attempt)
                usleep(100000);
            offline_ = read_proc_file(path_) != "1\n";
        }
        return !offline_;
    }

private:
    bool put(const char *value)
    {
        int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool written = write(fd, value, 1) == 1;
        int saved = errno;
        close(fd);
        errno = saved;
        return written;
    }

    std::string path_;
    std::string why_;
    bool offline_ = false;
};

struct offline_case {
    const char *name;
    const char *program;
    const char *filesystem;  // a scratch one the copies are made on; null: the temporary directory
};

void PrintTo(const offline_case &c, std::ostream *os)
{
    *os << c.name;
}

const offline_case offline_cases[] = {
    {"pinned", FANOUT_SETUP_PINNED_BIN, nullptr},
    {"spin_pinned", FANOUT_SETUP_SPIN_PINNED_BIN, nullptr},
    {"shipped_on_xfs", FANOUT_LAYER_REPORT_BIN, "xfs"},
};

class fanout_pinned_cpu_offline : public ::testing::TestWithParam<offline_case> {};

// A run pinned to a CPU of the two it was given, that CPU taken offline
// part-way (which lets the kernel move the thread and its workers
// anywhere): from then on every thread of the run is within the CPUs
// given, and the run ends as ever.
TEST_P(fanout_pinned_cpu_offline, puts_back_the_cpus_given)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    if (!is_root())
        GTEST_SKIP() << "taking a CPU offline needs root";
    if (!have_program("taskset"))
        GTEST_SKIP() << "taskset is not installed";
    const offline_case &c = GetParam();
    // CPU 0 often cannot go offline.
    std::vector<int> given;
    for (int cpu : allowed_cpus())
        if (cpu != 0 && access(("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online").c_str(), W_OK) == 0)
            given.push_back(cpu);
    if (given.size() < 2)
        GTEST_SKIP() << "fewer than two allowed CPUs besides CPU 0 can go offline here";
    given.erase(given.begin(), given.end() - 2);
    temp_dir dir;
    std::optional<scratch_mount> fs;
    std::string where = dir.path();
    if (c.filesystem != nullptr) {
        fs.emplace(dir, c.filesystem);
        if (!fs->unavailable().empty())
            GTEST_SKIP() << fs->unavailable();
        where = fs->path();
    }
    const int copies = 2;
    size_t size = size_t{16} << 20;
    std::string content = random_bytes(size, 96);
    write_file(where + "/src", content);
    piped_program p = start_reading_slowly(
        {"taskset", "-c", cpu_list(given), c.program, std::to_string(copies), "src"}, where, dir / "out");
    ASSERT_GT(p.pid, 0);
    std::string trace;
    read_trace(p.reader, trace, 8192);
    std::vector<task_cpus> before = tasks_of(p.pid);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.front().tid, p.pid) << describe(before);
    std::vector<int> pinned = before.front().cpus;
    int cpu = pinned.size() == 1 ? pinned[0] : -1;
    std::vector<task_cpus> after;
    std::string why_skipped;
    if (cpu < 0) {
        why_skipped = "the run is not pinned: " + describe(before);
    } else {
        EXPECT_TRUE(within(pinned, given)) << describe(before);
        cpu_taken_offline offline(cpu);
        why_skipped = offline.unavailable();
        if (why_skipped.empty()) {
            // Hundreds of waits at least, each some characters of trace.
            read_trace(p.reader, trace, 65536);
            after = tasks_of(p.pid);
            // The run was still under way.
            EXPECT_EQ(trace.size(), size_t{8192 + 65536});
            EXPECT_TRUE(offline.bring_back()) << "CPU " << cpu << " did not come back online";
        }
    }
    read_trace(p.reader, trace, SIZE_MAX);
    close(p.reader);
    ASSERT_EQ(wait_status(p.pid), 0) << trace.substr(0, 300);
    EXPECT_TRUE(is_trace(trace, chunks_of(size), copies, true));
    EXPECT_TRUE(copies_equal(where, "src", copies, content));
    if (!why_skipped.empty())
        GTEST_SKIP() << why_skipped;
    ASSERT_FALSE(after.empty());
    for (const task_cpus &task : after) {
        EXPECT_TRUE(within(task.cpus, given)) << "outside " << cpu_list(given) << ":\n" << describe(after);
    }
    ASSERT_EQ(after.front().tid, p.pid);
    int other = given[0] == cpu ? given[1] : given[0];
    EXPECT_NE(std::find(after.front().cpus.begin(), after.front().cpus.end(), other), after.front().cpus.end())
        << "the thread was not put back on CPU " << other << ":\n" << describe(after);
    std::string out = read_file(dir / "out");
    EXPECT_NE(out.find(", CPU " + std::to_string(cpu) + " went offline, put back on the CPUs given"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_pinned_cpu_offline, ::testing::ValuesIn(offline_cases),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(table, fanout_ring_setup,
                         ::testing::Combine(::testing::ValuesIn(ring_setup_cases),
                                            ::testing::ValuesIn(ring_setup_copies)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_copies";
                         });

struct affinity_case {
    const char *name;
    const char *program;
    const char *label;  // what precedes the CPU in the report line
    size_t cpus;        // how many allowed CPUs taskset gives the run
    int copies;
    const char *filesystem = nullptr;  // a scratch one the copies are made on; null: the temporary directory
};

void PrintTo(const affinity_case &c, std::ostream *os)
{
    *os << c.name;
}

const affinity_case affinity_cases[] = {
    {"pinned_one_cpu", FANOUT_SETUP_PINNED_BIN, ", pinned to CPU", 1, 2},
    {"pinned_two_cpus", FANOUT_SETUP_PINNED_BIN, ", pinned to CPU", 2, 2},
    {"sqpoll_one_cpu", FANOUT_SETUP_SQPOLL_BIN, ", sqpoll on CPU", 1, 2},
    {"sqpoll_two_cpus", FANOUT_SETUP_SQPOLL_BIN, ", sqpoll on CPU", 2, 2},
    {"spin_pinned_two_cpus", FANOUT_SETUP_SPIN_PINNED_BIN, ", pinned to CPU", 2, 2},
    {"spin_sqpoll_apart_two_cpus", FANOUT_SETUP_SPIN_SQPOLL_APART_BIN, ", thread on CPU", 2, 2},
    {"pinned_apart_two_cpus", FANOUT_SETUP_PINNED_APART_BIN, ", thread on CPU", 2, 2},
    // As shipped, copies on XFS are pinned.
    {"shipped_xfs_one_cpu", FANOUT_LAYER_REPORT_BIN, ", pinned to CPU", 1, 1, "xfs"},
    {"shipped_xfs_two_cpus", FANOUT_LAYER_REPORT_BIN, ", pinned to CPU", 2, 4, "xfs"},
};

class fanout_ring_affinity : public ::testing::TestWithParam<affinity_case> {};

// Started under taskset, a run pins itself only to a CPU of the set it was
// given, and has exactly that set again when it ends.
TEST_P(fanout_ring_affinity, stays_within_the_cpus_given_and_restores_them)
{
    if (std::string why = why_no_ring(); !why.empty())
        GTEST_SKIP() << why;
    if (!have_program("taskset"))
        GTEST_SKIP() << "taskset is not installed";
    const affinity_case &c = GetParam();
    std::vector<int> allowed = allowed_cpus();
    if (allowed.size() < c.cpus)
        GTEST_SKIP() << "fewer than " << c.cpus << " CPUs allowed here";
    // The last CPUs allowed, so that the set is not simply the first ones.
    std::vector<int> given(allowed.end() - static_cast<long>(c.cpus), allowed.end());
    std::string list;
    for (int cpu : given)
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    temp_dir dir;
    std::optional<scratch_mount> fs;
    std::string where = dir.path();
    if (c.filesystem != nullptr) {
        fs.emplace(dir, c.filesystem);
        if (!fs->unavailable().empty())
            GTEST_SKIP() << fs->unavailable();
        where = fs->path();
    }
    std::string content = random_bytes(20 * BUFFER_SIZE + 5, 94);
    write_file(where + "/src", content);
    run_options options;
    options.cwd = where;
    run_result r = run({"taskset", "-c", list, c.program, std::to_string(c.copies), "src"}, options);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(is_trace(r.err, chunks_of(content.size()), c.copies, true));
    EXPECT_TRUE(copies_equal(where, "src", c.copies, content));
    int cpu = cpu_after(r.out, c.label + std::string(" "));
    if (cpu < 0)
        GTEST_SKIP() << "the kernel refused the set-up: " << r.out;
    EXPECT_NE(std::find(given.begin(), given.end(), cpu), given.end())
        << "pinned to CPU " << cpu << " outside " << list;
    EXPECT_EQ(cpus_after(r.out), list) << r.out;
}

INSTANTIATE_TEST_SUITE_P(table, fanout_ring_affinity, ::testing::ValuesIn(affinity_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
