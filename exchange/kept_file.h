// The kept file <shorter>.exchange-original-<inode of the longer>: the shorter file's former bytes of the
// window under way.  Named only once whole and on disk; each step's record is on disk before its change.
#ifndef EXCHANGE_KEPT_FILE_H
#define EXCHANGE_KEPT_FILE_H

#include <sys/types.h>

#include "run.h"

// Refuses the run, nothing changed, where not one MiB of window fits; false, nothing changed, where no kept
// file can be made (an unwritable directory, no unnamed files, no extended attributes).
bool make_kept_file(exchange_run &run, bool same_filesystem);

extent window_of(const exchange_run &run, off_t window);
off_t last_window(const exchange_run &run);
// More than one window: a content may lie in pieces of the three files.
bool windowed(const exchange_run &run);

// Records between, lets the last window's bytes go, keeps this one's on disk, then records kept.
void keep_window(exchange_run &run);

// On disk before it returns.
void record_step(exchange_run &run, kept_step step);

// Reserves past the kept file's end the blocks an undo takes afresh, which another writer could take
// meanwhile; released just before the undo.
void hold_undo_room(exchange_run &run);
void release_undo_room(exchange_run &run);

// Only once both files are synced after their final cuts, or the exchange is undone.  A failed unlink is a
// failure whose report names the file left behind.
void remove_kept_file(exchange_run &run);

#endif
