// One exchange of two files as a transaction, shared by both programs.
// Every module receives the run record: what has been done to each file,
// what is held for putting it back, and whether the commit point is behind.
//
// A failed call, a signal (SIGINT, SIGTERM, SIGHUP) or another process's
// change to a file is thrown (run_stop) by the helper that meets it to the
// program's main, which hands it to end_run: before the commit point the
// undo puts both files back; where the undo stops too, the report says
// where the files stand.
#ifndef EXCHANGE_RUN_H
#define EXCHANGE_RUN_H

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <vector>

#include "report_line.h"

struct extent {
    off_t start;
    off_t end;
};

struct run_file {
    int fd = -1;
    const char *name = nullptr;
    off_t size = 0;           // its length when the run began
    off_t expected = 0;       // the length the run has given it by now
    // The run's writes into it since its length was last seen right: a cut
    // found where one of them ended may have been grown over again, and
    // its bytes below cannot be trusted.
    off_t written_from = 0;
    off_t written_end = 0;    // 0: none
    bool cut_below_writes = false;
    // Blocks held before the run (fallocate): past its end, which every
    // cut frees, and unwritten below it, which an undo's punches may free.
    off_t preallocated_end = 0;  // 0: none
    std::vector<extent> preallocated_inside;
    bool grown = false;       // longer than its own length (grow_past)
    // Appended just before the exchange-range and carried over with its
    // bytes: an undo brings them back as its own.
    off_t carried = 0;
};

enum exchange_path { IN_PLACE, IN_ONE_STEP, THROUGH_KEPT_FILE };

// How far the window under way through the kept file has got.
enum kept_step {
    NOTHING_KEPT,       // between windows: the kept file holds nothing needed
    SHORTER_KEPT,       // the kept file holds the shorter file's bytes of it
    SHORTER_REPLACED,   // the shorter file is (partly) the longer one there
    LONGER_REPLACED,    // committed: the longer file is (partly) the kept one
};

enum kept_by { KEPT_BY_CLONES, KEPT_BY_COPIES };

struct file_pair {
    int shorter = -1;         // grows to the longer one's size
    int longer = -1;
    const char *shorter_name = nullptr;
    off_t shorter_size = 0;
    off_t longer_size = 0;
    off_t block = 512;        // clones cover whole blocks but at a file's end
};

// The chunk being exchanged in place, from `from`: both files' former
// bytes of it are in the buffers.  A file is put back only as far as it
// was changed, since past `ulimit -f` a write of the rest would fail again.
struct open_range {
    off_t from = 0;
    bool changing[2] = {false, false};
    off_t changed_end[2] = {0, 0};  // 0: not known yet
    size_t held[2] = {0, 0};
};

struct exchange_run {
    const char *program = nullptr;
    run_file file[2];
    struct stat standard_error = {};  // as it was at the start
    bool standard_error_known = false;

    exchange_path path = IN_PLACE;
    off_t done = 0;           // both files hold each other's bytes below this
    open_range range;
    off_t exchanged_end = 0;  // below this the files may hold each other's

    // The kept file holds the shorter file's former bytes of the window
    // under way: the whole file where the disk has room.  Its record says
    // how far the run got; an undo turns the windows back, last first.
    file_pair pair;
    kept_step step = NOTHING_KEPT;
    off_t window_size = 0;
    off_t window = 0;
    bool backward = false;
    kept_by kept_how = KEPT_BY_CLONES;
    int kept_fd = -1;
    char kept_path[PATH_MAX] = "";
    bool kept_named = false;  // made unnamed, it is linked in once whole
    const char *kept_whose = nullptr;
    off_t kept_held_end = 0;  // blocks held past its end for the undo; 0: none

    // What the filesystem has refused once, not to be asked again.
    bool in_kernel_copy = true;
    bool punching = true;
    bool cloning_refused = false;

    char *buf[2] = {nullptr, nullptr};  // one chunk of each file
    size_t buf_size = 0;

    void (*undo)(exchange_run &run) = nullptr;
    // From begin_run to the commit point: a stop puts the files back.
    bool active = false;
    bool undoing = false;
};

// Why a run stops before it is done.
enum stop_cause { FAILED, SHRANK, INTERRUPTED };
struct run_stop {
    stop_cause cause;
    int fd;  // the file that shrank; else -1
    char text[REPORT_LINE_MAX];  // what follows "ERROR: " in the report
};

// Stop the run: a call failed (its name and errno, as syserr gives them),
// or the program's own failure (as fatal gives it).
[[noreturn]] void fail_call(const char *call);
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

off_t length_of(int fd);  // fails the run with "fstat"

// The one place a run that cannot go on ends: the undo (before the commit
// point), the reports, and the exit or the death by the signal that came.
[[noreturn]] void end_run(exchange_run &run, const run_stop &stop);

// Null (or "a file") for a descriptor that is not one of the pair.
run_file *file_of(exchange_run &run, int fd);
const char *name_of(exchange_run &run, int fd);

// What both programs do first: the pair opened, checked and locked, a run on it that a crash stopped
// undone, the sizes taken, the blocks noted; the signals caught, SIGXFSZ ignored (a write past
// `ulimit -f` fails with EFBIG and is undone) and SIGPIPE too (a report to a broken pipe must not end
// the process first).  From here on a stop runs `undo`.  False where the two names are one file.
bool begin_run(exchange_run &run, const char *program, const char *path1, const char *path2,
               void (*undo)(exchange_run &run));

// Where both files are consistent: a signal that came stops the run here.
void check_interrupted(exchange_run &run);

[[noreturn]] void report_shrank(exchange_run &run, int fd);
[[noreturn]] void report_grew(exchange_run &run, int fd);

// The exchange is complete but for the final cuts: nothing is undone from
// here on, and a signal is answered by finish_run.
void commit_run(exchange_run &run);

// A call that may have changed part of both files and cannot be undone
// failed: says so, and exits 1.
[[noreturn]] void report_partly_exchanged(const exchange_run &run, const char *call);

// Answers a signal that came after the commit point: "completed before".
void finish_run(exchange_run &run);

#endif
