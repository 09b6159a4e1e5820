// The recovery of an exchange that did not finish, from its kept file.
#ifndef EXCHANGE_RECOVERY_H
#define EXCHANGE_RECOVERY_H

#include "run.h"

// Looks beside each of the run's two (open, locked) files for the kept file
// of an exchange of this pair that did not finish (a crash, a kill that no
// handler saw).  Where there is one, rolls that exchange back or completes
// it as its name says, syncs both files, removes the kept file, says which
// in one line and ends the process with status 1: the user asked for an
// exchange of files that were not as they had been left.  Acts only once
// the kept file's directory is synced and its record matches the pair as
// the interrupted run left it; a kept file that fails that, or the kept
// file of an exchange of either file with a third one, ends the process
// with one line and status 1, nothing changed.  Returns, having changed
// nothing, where there is none.
void recover_interrupted(exchange_run &run);

#endif
