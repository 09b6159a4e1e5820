// The exchange through the kept file, a window at a time: the shorter file's bytes kept and synced, the
// longer file's put in their place and synced, the window recorded committed, the kept bytes put into
// the longer file.  The longer file's tail goes over with the first window; the longer keeps it until its
// final cut.  Each former content is always on disk in the three files, and the record says where (recovery.h).
#ifndef EXCHANGE_WINDOWS_H
#define EXCHANGE_WINDOWS_H

#include "run.h"

// Leaves the longer file its bytes past the shorter size, for the caller's cuts.  False, nothing changed,
// where no kept file can be made.  A clone refused part-way is put back and the run redone by copies.
bool exchange_through_kept_file(exchange_run &run, bool same_filesystem);

// Puts the pair back from wherever a run stands, this one or one a crash ended (its record read into the
// run, the pair's sizes and kept file set): the window under way, then each window before it, last first.
// Where the shorter file was cut below its size once it held the longer file's content, the longer file's
// first bytes are lost with the cut: the undo fails (kept_cannot_be_undone).
void undo_kept_file(exchange_run &run);

// The shorter file holds the only copy of the longer file's first bytes: cut by another process, the
// exchange stands and the cut is reported once it is complete.
bool kept_cannot_be_undone(exchange_run &run);

#endif
