// Exchanging whole files as extents, where the filesystem can: at once
// with XFS's exchange-range, else by cloning through a file that keeps the
// shorter file's former content, so that after a crash at any moment each
// file's former content is still whole in one of the three files.
#ifndef EXCHANGE_CLONING_H
#define EXCHANGE_CLONING_H

#include <sys/types.h>

#include "run.h"

// Exchanges both files' contents and sizes as one logged operation that log
// recovery completes after a crash (XFS_IOC_EXCHANGE_RANGE, Linux 6.10 and
// later).  False, with nothing changed, where the filesystem refuses.
bool exchange_in_one_step(int fd1, int fd2);

// Exchanges the run's pair by cloning: the shorter file into a new file
// beside the first file, the longer over the shorter, the kept file over the
// longer.  The shorter file (both, of one size) is grown a byte past the
// longer size first (grow_pair), and the longer file is left with its own
// bytes past the shorter size, for the caller's cuts.  Before the first
// clone that changes one of the files, blocks for the undo's clones are
// held past the kept file's end (a full disk there is a failure, undone).
// False, with nothing changed, where the kept file cannot be made or the
// filesystem cannot clone between the files.  The run's buffer takes a
// last partial block.
bool exchange_by_cloning(exchange_run &run);

// Whether the longer file's tail can be shared into the shorter file, which
// then needs no blocks of its own for it: one block past the shorter file's
// end is cloned across to see (growing the shorter file, which the caller
// cuts back should the exchange be undone).
bool tail_can_be_shared(const file_pair &pair);

// Puts back what exchange_by_cloning has done so far, to the byte and size.
// Where the shorter file has been cut below its own size since the clones
// were done, the longer file's first bytes are lost with the cut: reported
// as a failure of the undo (see clones_cannot_be_undone).
void undo_cloning(exchange_run &run);

// Once the clones are done, the shorter file holds the only copy of the
// longer file's first bytes (the shorter size of them).  Cut below them by
// another process, it cannot give them back: the exchange stands, and the
// cut is reported once the exchange is complete.
bool clones_cannot_be_undone(exchange_run &run);

// Gives back the blocks held for undoing the clones, before the undo's
// clones, which need them; a completed exchange gives them back with the
// kept file.
void release_undo_room(exchange_run &run);

// Removes the kept file once the exchange has ended (after the final cuts)
// or has been undone; a failed unlink is reported (syserr("unlink")), and
// the report of an undo that fails then names the file left behind.
void remove_kept_file(exchange_run &run);

#endif
