// One exchange of two files as a transaction, for both exchange programs.
// The run record holds all that the modules know of it: what has been done
// to each file, what is held for putting them back, the lengths last seen,
// and whether the commit point is behind.  Every module receives it.
//
// A failed call, a signal (SIGINT, SIGTERM, SIGHUP) or a change another
// process made to a file is thrown (run_stop) by the helper that finds it
// to the program's main, which ends the run in one place (end_run): before
// the commit point, the program's undo puts both files back and the
// process ends; past it, the report is made and the process ends; where
// the undo stops too, the report says where the files stand.
#ifndef EXCHANGE_RUN_H
#define EXCHANGE_RUN_H

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

#include "report_line.h"
#include <limits>
#include <vector>

struct extent {
    off_t start;
    off_t end;
};

// What the run knows of one of its two files.
struct run_file {
    int fd = -1;
    const char *name = nullptr;
    off_t size = 0;           // its length when the run began
    off_t expected = 0;       // the length the run has given it by now
    // The run's own writes into it since its length was last seen right.
    // A file found shorter than expected has been cut; if it ends where one
    // of those writes ended, the write may have grown it again over a cut
    // further down, and its bytes below cannot be trusted (unless the
    // writes cover everything from the start).
    off_t written_from = 0;
    off_t written_end = 0;    // 0: none
    bool cut_below_writes = false;
    // Where the lowest of all the run's writes into it began.
    off_t lowest_write = std::numeric_limits<off_t>::max();
    // Every write of the run into it lay past its own bytes (the tail it
    // receives, which the other file still holds too): the writes grew it
    // again over a cut, but none of its bytes below was the run's, so what
    // survived of its own bytes is known from what is not zeros.
    bool cut_below_tail = false;
    // Where the blocks it held past its end before the run (fallocate
    // --keep-size) end; 0: none.  Every cut frees what lies past the new
    // end, so they are reserved again.
    off_t preallocated_end = 0;
    // The ranges below its end that it held as blocks not yet written
    // (fallocate without --keep-size) before the run: they read as holes,
    // so an undo may punch them, and reserves them again afterwards.
    std::vector<extent> preallocated_inside;
    // The run may have made it longer than its own length (grow_past): an
    // undo cuts it back.
    bool grown = false;
    // Its filesystem reports data not yet written back as holes: it is
    // flushed before its data is mapped or its holes punched.
    bool map_lags_writeback = false;
    // Bytes another process appended to it just before the exchange-range,
    // which went over with its own to the other file: an undo brings them
    // back as its own, not as ones appended to the other file.
    off_t carried = 0;
};

// How the pair is being exchanged.
enum exchange_path { IN_PLACE, IN_ONE_STEP, THROUGH_KEPT_FILE };

// How far the window under way through the kept file has got.
enum kept_step {
    NOTHING_KEPT,       // between windows: the kept file holds nothing needed
    SHORTER_KEPT,       // the kept file holds the shorter file's bytes of it
    SHORTER_REPLACED,   // the shorter file is (partly) the longer one there
    LONGER_REPLACED,    // committed: the longer file is (partly) the kept one
};

// How content moves between the kept file and the pair.
enum kept_by { KEPT_BY_CLONES, KEPT_BY_COPIES };

// The two files by length, for the kept file.
struct file_pair {
    int shorter = -1;         // the file that grows to the longer one's size
    int longer = -1;
    const char *shorter_name = nullptr;
    off_t shorter_size = 0;
    off_t longer_size = 0;
    off_t block = 512;        // clones cover whole blocks but at a file's end
};

// The chunk being exchanged in place right now, from `from`: both files'
// former bytes of it are in the buffers.  Only a file whose change has
// begun is put back from them, and only as far as it was changed, since
// past `ulimit -f` a write of the rest would fail again.
struct open_range {
    off_t from = 0;
    bool changing[2] = {false, false};
    // Where the run's writes into each file within the range ended (0: not
    // known yet; the file's own record says).
    off_t changed_end[2] = {0, 0};
    // The bytes each file held in it.
    size_t held[2] = {0, 0};
};

struct exchange_run {
    const char *program = nullptr;
    run_file file[2];
    // Standard error as it was at the start: never one of the files.
    struct stat standard_error = {};
    bool standard_error_known = false;

    // How far it has got.
    exchange_path path = IN_PLACE;
    off_t done = 0;           // both files hold each other's bytes below this
    open_range range;
    // For the report of an undo that fails: below this the files may hold
    // each other's bytes.
    off_t exchanged_end = 0;

    // The way through the kept file, which holds the shorter file's former
    // bytes of the window under way; its record says how far the run got.
    file_pair pair;
    kept_step step = NOTHING_KEPT;
    // The windows of the shorter file that the kept file takes one at a
    // time: the whole file where the disk has room.  Undoing turns them
    // back, last first.
    off_t window_size = 0;
    off_t window = 0;
    bool backward = false;
    kept_by kept_how = KEPT_BY_CLONES;
    int kept_fd = -1;
    char kept_path[PATH_MAX] = "";
    bool kept_named = false;  // made unnamed, it is linked in once whole
    const char *kept_whose = nullptr;
    // Where the blocks held past the kept file's end for the undo end;
    // 0: none.
    off_t kept_held_end = 0;

    // What the filesystem has refused once, not to be asked again.
    bool in_kernel_copy = true;
    bool punching = true;
    bool cloning_refused = false;

    // Room for one chunk of each file.
    char *buf[2] = {nullptr, nullptr};
    size_t buf_size = 0;

    // The transaction itself.
    void (*undo)(exchange_run &run) = nullptr;
    // From begin_run to the commit point, or to the end of the undo: a
    // stop in that time puts the files back.
    bool active = false;
    bool undoing = false;
};

// Why a run stops before it is done, as thrown to its main.
enum stop_cause { FAILED, SHRANK, INTERRUPTED };
struct run_stop {
    stop_cause cause;
    int fd;  // the file that shrank; else -1
    char text[REPORT_LINE_MAX];  // what follows "ERROR: " in the report
};

// A call failed: the run stops with its name, errno and errno's meaning,
// as syserr gives them.
[[noreturn]] void fail_call(const char *call);

// A failure of the program's own, as fatal gives it.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// fd's length, failing the run with "fstat" where it cannot be had.
off_t length_of(int fd);

// The one place a run that cannot go on ends, called by main with what
// was thrown: the undo (before the commit point), the reports, the exit or
// the death by the signal that came.
[[noreturn]] void end_run(exchange_run &run, const run_stop &stop);

// The run's record of fd, or null for a descriptor that is not one of the
// two files (the kept file).
run_file *file_of(exchange_run &run, int fd);
const char *name_of(exchange_run &run, int fd);

// Begins the transaction: catches the signals, ignores SIGXFSZ (a write past
// `ulimit -f` then fails with EFBIG and is undone like any failure) and
// SIGPIPE (a report to a broken pipe must not end the process first), and
// from here on has end_run call `undo`, which must leave both files as they
// were, lengths and blocks included.
void begin_run(exchange_run &run, void (*undo)(exchange_run &run));

// Called where the two files are consistent: if a signal has come, stops
// the run (end_run undoes everything, reports it and ends the process by
// that signal).
void check_interrupted(exchange_run &run);

// Another process changed the length of fd under the exchange: "ERROR: a
// shrank while being exchanged".  Before the commit point, once the files
// are put back, a second line names the bytes of the file's own that the
// cut took and that existed nowhere else.
[[noreturn]] void report_shrank(exchange_run &run, int fd);
[[noreturn]] void report_grew(exchange_run &run, int fd);

// The commit point: the exchange is complete but for the final cuts.
// Nothing is undone from here on, and a signal no longer stops the run.
void commit_run(exchange_run &run);

// A call that may have changed part of both files and that cannot be
// undone by the program failed: one line with the call's name and errno,
// and that the files may be partly exchanged; then exit status 1.
[[noreturn]] void report_partly_exchanged(const exchange_run &run, const char *call);

// The run has finished: a signal that came after the commit point (or that
// the last consistent point did not see) is answered now, with one line
// that says the exchange was completed first, by dying of it.
void finish_run(exchange_run &run);

#endif
