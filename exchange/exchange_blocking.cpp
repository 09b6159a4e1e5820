// exchange_blocking: swap the contents of two files in place, 1 MiB at a time, with blocking I/O
// (in_place.h).  A signal or a failure part-way exchanges the chunks done so far back again.
#include "err.h"
#include "help.h"
#include "in_place.h"
#include "pair.h"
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
    static exchange_run run;
    try {
        if (!begin_run(run, "exchange_blocking", argv[1], argv[2], undo_in_place))
            return 0;
        int fd1 = run.file[0].fd;
        int fd2 = run.file[1].fd;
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
