// The exchange through the kept file (kept_file.h), a window at a time:
// for each window, the shorter file's bytes of it are kept and synced,
// the longer file's put in their place and synced, the window recorded
// committed, and the kept bytes put into the longer file.  The longer
// file's tail goes into the shorter file with the first window; the
// longer file keeps it until its final cut.  At every moment each former
// content is whole on disk in the two files and the kept file, and the
// record says where: a run that finds it finishes from it (recovery.h).
// Where the disk has room, the window is the whole shorter file.
#ifndef EXCHANGE_WINDOWS_H
#define EXCHANGE_WINDOWS_H

#include "kept_record.h"
#include "run.h"

// Exchanges the run's pair through a kept file beside the shorter file.
// The longer file is left with its own bytes past the shorter size, for
// the caller's cuts.  False, with nothing changed, where no kept file can
// be made at all: the in-place way is left.  A clone refused part-way (one
// that would pass `ulimit -f`, say) is put back, and the run starts again
// by copies.  Clones are made with the signals held back (each is one
// call, and the three are answered by completing the run); copies are
// interrupted between chunks and undone.
bool exchange_through_kept_file(exchange_run &run, bool same_filesystem);

// Puts back what exchange_through_kept_file has done so far, to the byte
// and size: the window under way as it was, then each window before it
// turned back, last first.  Where the shorter file has been cut below its
// own size once it held the longer file's content, the longer file's
// first bytes are lost with the cut: reported as a failure of the undo
// (see kept_cannot_be_undone).
void undo_kept_file(exchange_run &run);

// Once the longer file is being changed, the shorter file holds the only
// copy of the longer file's first bytes (the shorter size of them).  Cut
// below them by another process, it cannot give them back: the exchange
// stands, and the cut is reported once the exchange is complete.
bool kept_cannot_be_undone(exchange_run &run);

// Finishes, from its kept file, a run that stopped in `state`: the window
// under way is put back as it began, or completed, whichever its step
// allows, and the windows after it are turned the way the run was going;
// then both files get their final lengths and are synced.  The run's
// pair, kept file and sizes are set.  True where the pair ends exchanged,
// false where it ends as it was.
bool finish_from_kept_file(exchange_run &run, const kept_state &state);

#endif
