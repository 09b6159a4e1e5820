// The kept file: the shorter file's former bytes of the window being
// exchanged (the whole file, where the disk has room for that), made
// beside it as <shorter>.exchange-original-<inode of the longer file>,
// readable by its owner only, and named only once it is whole and on disk.
// Its record (kept_record.h) ties it to the pair and says how far the run
// got; each step's record is on disk before the step's first change.
#ifndef EXCHANGE_KEPT_FILE_H
#define EXCHANGE_KEPT_FILE_H

#include <sys/types.h>

#include "run.h"

// Makes the kept file for the run's pair, holding the shorter file's bytes
// of the first window, recorded, on disk and named.  The window is the
// whole shorter file where the disk has room for a copy of it next to the
// longer file's tail, which the shorter file receives; else the most whole
// MiB the room leaves.  Where not even one MiB fits, the run is refused,
// nothing changed, in one line that says how much room it needs.  Clones
// cost no room: a filesystem that shares extents between the files gets
// one window of clones.  False, nothing changed, where no kept file can be
// made at all (a directory the user cannot write, no unnamed files, no
// extended attributes).
bool make_kept_file(exchange_run &run, bool same_filesystem);

// The bytes of window `window`, [start, end) of the shorter file.
extent window_of(const exchange_run &run, off_t window);
off_t last_window(const exchange_run &run);

// The run's window after the first: recorded as between windows, the last
// window's bytes let go, the shorter file's bytes of this one kept, on
// disk, and recorded as kept.
void keep_window(exchange_run &run);

// Records that the run has reached `step` in its window, on disk.
void record_step(exchange_run &run, kept_step step);

// Holds blocks past the kept file's end before the first change to one of
// the files: cloning back over what a clone left part-way, or copying back
// into what the punches freed, takes blocks that another writer may have
// taken meanwhile.  release_undo_room gives them back, before the undo,
// which needs them.
void hold_undo_room(exchange_run &run);
void release_undo_room(exchange_run &run);

// Removes the kept file once the exchange has ended (both files synced
// after the final cuts) or has been undone; a failed unlink is reported
// (fail_call("unlink")), and the report of an undo that fails then names the
// file left behind.
void remove_kept_file(exchange_run &run);

#endif
