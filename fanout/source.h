// The source: checked and opened, its data map followed so that its holes
// are neither read nor written to regular copies, and closed.
#ifndef FANOUT_SOURCE_H
#define FANOUT_SOURCE_H

#include <sys/types.h>

#include "checks.h"

struct source_file {
    int fd;
    off_t size;
    mode_t mode;
    off_t read;       // where the next read starts
    off_t next_data;  // where the run of data at or after `read` begins: a hole before it
    off_t data_end;   // where that run ends
};

// Refuses the source (reported, status 1), or opens it and notes it in known.
void open_source_file(source_file &source, known_files &known, const char *name);

// Once the reads have reached the end of the run of data they were in,
// finds the next one.  A data map that cannot be read, or a filesystem
// without one, makes the rest of the file data.
void find_next_data(source_file &source);

// As with cp, a source that cannot be closed fails the run.
void close_source_file(const source_file &source, const char *name);

#endif
