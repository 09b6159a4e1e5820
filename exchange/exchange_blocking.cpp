// exchange_blocking: swap the contents of two files in place, 1 MiB at a time, with blocking I/O
// (in_place.h).  A signal or a failure part-way exchanges the chunks done so far back again.
#include "err.h"
#include "blocks.h"
#include "file_ops.h"
#include "file_size.h"
#include "help.h"
#include "in_place.h"
#include "pair.h"
#include "recovery.h"
#include "run.h"
#include "standard_fds.h"

int main(int argc, char *argv[])
{
    static const program_about about = {
        "exchange_blocking", "file1 file2",
        "Swap the contents of file1 and file2 in place, with blocking I/O."};
    answer_help_or_version(argc, argv, about, [] { syserr("write"); });
    open_standard_fds();
    if (argc <= 2)
        fatal("Program przyjmuje 2 argumenty");
    static char buffers[2][CHUNK_SIZE];
    static exchange_run run;
    try {
        run.program = "exchange_blocking";
        run.buf[0] = buffers[0];
        run.buf[1] = buffers[1];
        run.buf_size = CHUNK_SIZE;
        if (!open_pair(run, argv[1], argv[2]))
            return 0;
        int fd1 = run.file[0].fd;
        int fd2 = run.file[1].fd;
        recover_interrupted(run);
        run.file[0].size = run.file[0].expected = get_file_size(fd1);
        run.file[1].size = run.file[1].expected = get_file_size(fd2);
        begin_run(run, undo_in_place);
        note_blocks(run, fd1);
        note_blocks(run, fd2);
        start_in_place(run);
        for (off_t chunk_no = 0;; ++chunk_no) {
            check_interrupted(run);
            if (!exchange(run, fd1, fd2, chunk_no))
                break;
            run.done = (chunk_no + 1) * CHUNK_SIZE;
        }
        finish_in_place(run);
        close_file(fd1);
        close_file(fd2);
        finish_run(run);
        return 0;
    } catch (const run_stop &stop) {
        end_run(run, stop);
    }
}
