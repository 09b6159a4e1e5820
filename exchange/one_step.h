// XFS's exchange-range: both files' contents and sizes exchanged as one
// logged operation, which log recovery completes after a crash.
#ifndef EXCHANGE_ONE_STEP_H
#define EXCHANGE_ONE_STEP_H

// Exchanges the whole of fd1 and fd2 (XFS_IOC_EXCHANGE_RANGE, Linux 6.10
// and later).  REFUSED, with nothing changed, where the filesystem cannot;
// FAILED, with errno set, where the call failed and may have exchanged
// part of the files' extents.
enum one_step_result { ONE_STEP_DONE, ONE_STEP_REFUSED, ONE_STEP_FAILED };
one_step_result exchange_in_one_step(int fd1, int fd2);

#endif
