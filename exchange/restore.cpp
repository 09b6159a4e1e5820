#include "restore.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "err.h"

namespace {

const int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t caught_signal;

const char *program_name;
const char *file_names[2];
off_t file_sizes[2];
off_t exchanged_end;
const char *kept_path;
const char *kept_whose;

// Only the flag: the files are put back at the next consistent point.  The
// first signal is the one the run ends by; later ones change nothing.
void catch_signal(int signo)
{
    if (caught_signal == 0)
        caught_signal = signo;
}

void print_signal_name(int signo)
{
    const char *abbreviation = sigabbrev_np(signo);
    fprintf(stderr, "SIG%s", abbreviation != nullptr ? abbreviation : "?");
}

// Says where the files stand after an undo that failed with `text`.
void undo_failed(const char *text)
{
    fprintf(stderr, "ERROR: restoring failed too: %s; ", text);
    off_t end = std::min(exchanged_end, std::max(file_sizes[0], file_sizes[1]));
    if (end > 0)
        fprintf(stderr, "bytes 0 to %lld of %s and %s may hold each other's data",
                static_cast<long long>(end - 1), file_names[0], file_names[1]);
    else
        fprintf(stderr, "no bytes of %s and %s have been exchanged", file_names[0],
                file_names[1]);
    fprintf(stderr, "; %s was %lld bytes long, %s %lld", file_names[0],
            static_cast<long long>(file_sizes[0]), file_names[1],
            static_cast<long long>(file_sizes[1]));
    if (kept_path != nullptr)
        fprintf(stderr, "; the former content of %s is in %s", kept_whose, kept_path);
    fprintf(stderr, "\n");
    int signo = caught_signal;
    if (signo != 0) {
        signal(signo, SIG_DFL);
        raise(signo);
    }
    exit(1);
}

} // namespace

void init_restore(const char *program, const char *name1, const char *name2, off_t size1,
                  off_t size2, void (*undo)())
{
    program_name = program;
    file_names[0] = name1;
    file_names[1] = name2;
    file_sizes[0] = size1;
    file_sizes[1] = size2;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = catch_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : CAUGHT_SIGNALS) {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    // A report to a pipe whose reader has gone would otherwise end the
    // process before the files are put back; the write just fails.
    signal(SIGPIPE, SIG_IGN);
    on_failure(undo, undo_failed);
}

void check_interrupted()
{
    int signo = caught_signal;
    if (signo == 0)
        return;
    run_undo();
    fprintf(stderr, "ERROR: interrupted by ");
    print_signal_name(signo);
    fprintf(stderr, "; both files are as they were\n");
    signal(signo, SIG_DFL);
    raise(signo);
    exit(1);
}

void note_exchanged(off_t end)
{
    exchanged_end = end;
}

void note_kept(const char *path, const char *whose)
{
    kept_path = path;
    kept_whose = whose;
}

// The handlers stay: a signal from here on is answered by the exit that
// follows the final cuts in a moment, rather than by leaving them undone.
void done_restore()
{
    on_failure(nullptr, nullptr);
}

void finish_run()
{
    int signo = caught_signal;
    if (signo == 0)
        return;
    fprintf(stderr, "%s: completed before ", program_name);
    print_signal_name(signo);
    fprintf(stderr, " took effect\n");
    signal(signo, SIG_DFL);
    raise(signo);
    exit(1);
}
