// Exchanging through a kept file: the shorter file's former content is
// first made whole on disk in a file beside it, by cloning where the
// filesystem shares extents and by copying elsewhere; then the longer
// file's content goes into the shorter file, which is synced; then the kept
// content goes into the longer file.  At every moment each file's former
// content is whole, at its own length, on disk, in one of the two files or
// in the kept file, and the kept file's name says which:
//
//   <shorter>.exchange-original-<inode>            the shorter file may be
//       part-way; the longer file is as it was.  Rolled back by putting
//       the kept content into the shorter file.
//   <shorter>.exchange-original-<inode>.committed  the shorter file holds
//       the longer file's former content, whole; the longer file may be
//       part-way.  Completed by putting the kept content into the longer
//       file.
//
// where <inode> is the longer file's inode number.  A run that finds such
// a file for its pair (recover_interrupted) does that first.
#ifndef EXCHANGE_KEPT_FILE_H
#define EXCHANGE_KEPT_FILE_H

#include <sys/types.h>

#include "run.h"

// Exchanges the run's pair through a kept file beside the shorter file.
// The longer file is left with its own bytes past the shorter size, for
// the caller's cuts.  Before the first change to one of the files, blocks
// for the undo are held past the kept file's end (a full disk there is a
// failure, undone).  False, with nothing changed, where the kept file
// cannot be made at all (a directory the user cannot write, no unnamed
// files, no extended attributes): the in-place way is left.  Where the
// filesystem cannot clone between the files (or refuses a clone part-way)
// and has no room for a copy of the shorter file next to the tail that it
// receives, the run is refused, with nothing changed, in one line that
// says how much room it needs.  Clones are made with the signals held back
// (each is one call, and the three are answered by completing the run);
// copies are interrupted between chunks and undone.
bool exchange_through_kept_file(exchange_run &run, bool same_filesystem);

// Puts back what exchange_through_kept_file has done so far, to the byte
// and size, each file synced before the kept file's name says it need no
// longer be put back.  Where the shorter file has been cut below its own
// size once it held the longer file's content, the longer file's first
// bytes are lost with the cut: reported as a failure of the undo (see
// kept_cannot_be_undone).
void undo_kept_file(exchange_run &run);

// Once the longer file is being changed, the shorter file holds the only
// copy of the longer file's first bytes (the shorter size of them).  Cut
// below them by another process, it cannot give them back: the exchange
// stands, and the cut is reported once the exchange is complete.
bool kept_cannot_be_undone(exchange_run &run);

// Gives back the blocks held for the undo, before the undo, which needs
// them; a completed exchange gives them back with the kept file.
void release_undo_room(exchange_run &run);

// Removes the kept file once the exchange has ended (both files synced
// after the final cuts) or has been undone; a failed unlink is reported
// (syserr("unlink")), and the report of an undo that fails then names the
// file left behind.
void remove_kept_file(exchange_run &run);

// Makes the first `length` bytes of `to` read as those of `from`, holes
// as holes, copied inside the kernel where it can be; a signal is answered
// between pieces.  The recovery of an interrupted run copies so too.
void copy_over(exchange_run &run, int from, int to, off_t length);

#endif
