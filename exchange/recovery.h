// Putting back a pair that a crash or a kill left part-way, from its kept file.
#ifndef EXCHANGE_RECOVERY_H
#define EXCHANGE_RECOVERY_H

#include "run.h"

// Puts back the pair of an exchange that did not finish, from its kept file's record, then ends the
// process with status 1: the files were not as the user had left them.  A kept file it cannot trust, or
// one of an exchange with a third file, ends it with status 1, nothing changed.  Returns where none.
void recover_interrupted(exchange_run &run);

#endif
