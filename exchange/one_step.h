// XFS's exchange-range: one logged operation, which log recovery completes after a crash.
#ifndef EXCHANGE_ONE_STEP_H
#define EXCHANGE_ONE_STEP_H

// Linux 6.10 and later.  REFUSED: nothing changed.  FAILED, errno set: some extents may be exchanged.
enum one_step_result { ONE_STEP_DONE, ONE_STEP_REFUSED, ONE_STEP_FAILED };
one_step_result exchange_in_one_step(int fd1, int fd2);

#endif
