// XFS's exchange-range: both files' contents and sizes exchanged as one
// logged operation, which log recovery completes after a crash.
#ifndef EXCHANGE_ONE_STEP_H
#define EXCHANGE_ONE_STEP_H

// Exchanges the whole of fd1 and fd2 (XFS_IOC_EXCHANGE_RANGE, Linux 6.10
// and later).  False, with nothing changed, where the filesystem refuses;
// any other failure ends the process through syserr("exchange_range").
bool exchange_in_one_step(int fd1, int fd2);

#endif
