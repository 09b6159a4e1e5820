// Descriptors 0, 1 and 2 must be the standard streams before a program
// opens its own files: a program started with one of them closed would
// otherwise be handed a user's file under that number, and whatever it
// meant for the terminal (a trace, an error report) would be written into
// that file.
#ifndef COMMON_STANDARD_FDS_H
#define COMMON_STANDARD_FDS_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; if
// even that fails, ends the process with status 1.  Call it first in main.
void open_standard_fds();

#endif
