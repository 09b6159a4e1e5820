#include "run.h"

#include <sys/stat.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "blocks.h"
#include "err.h"
#include "file_size.h"
#include "in_place.h"
#include "kept_file.h"
#include "pair.h"
#include "recovery.h"
#include "report_line.h"

namespace {

const int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// All a handler may touch: the files are put back at the run's next consistent point.
volatile sig_atomic_t caught_signal;

void catch_signal(int signo)
{
    if (caught_signal == 0)
        caught_signal = signo;
}

// "TERM" for SIGTERM.
const char *signal_name(int signo)
{
    const char *abbreviation = sigabbrev_np(signo);
    return abbreviation != nullptr ? abbreviation : "?";
}

// Formatted first and written in one call, so that a reader never sees part of a line.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vreport_line(fmt, args);
    va_end(args);
}

[[noreturn]] void die()
{
    int signo = caught_signal;
    if (signo != 0) {
        signal(signo, SIG_DFL);
        raise(signo);
    }
    exit(1);
}

[[noreturn]] void report_undo_failed(const exchange_run &run, const char *text)
{
    const run_file &first = run.file[0];
    const run_file &second = run.file[1];
    char exchanged[2 * PATH_MAX + 128];
    off_t end = std::min(run.exchanged_end, std::max(first.size, second.size));
    if (end > 0)
        snprintf(exchanged, sizeof exchanged, "bytes 0 to %lld of %s and %s may hold each other's data",
                 static_cast<long long>(end - 1), first.name, second.name);
    else
        snprintf(exchanged, sizeof exchanged, "no bytes of %s and %s have been exchanged", first.name,
                 second.name);
    char kept[2 * PATH_MAX + 64] = "";
    // Kept a window at a time, the kept file holds one window; its record tells the next run where to go on.
    if (run.kept_whose != nullptr && windowed(run))
        snprintf(kept, sizeof kept, "; %s records how far the exchange got", run.kept_path);
    else if (run.kept_whose != nullptr)
        snprintf(kept, sizeof kept, "; the former content of %s is in %s", run.kept_whose, run.kept_path);
    say("ERROR: restoring failed too: %s; %s; %s was %lld bytes long, %s %lld%s\n", text, exchanged,
        first.name, static_cast<long long>(first.size), second.name, static_cast<long long>(second.size),
        kept);
    die();
}

} // namespace

// The one place a run that cannot go on ends; past the commit point, or before it began, there is only the report.
void end_run(exchange_run &run, const run_stop &stop)
{
    if (!run.active) {
        say("ERROR: %s\n", stop.text);
        exit(1);
    }
    // An interruption is reported after the undo, since its line says the files are back.
    if (stop.cause != INTERRUPTED)
        say("ERROR: %s\n", stop.text);
    run.undoing = true;
    try {
        run.undo(run);
    } catch (const run_stop &again) {
        report_undo_failed(run, again.text);
    }
    // Over: whatever fails from here on is only reported.
    run.undoing = false;
    run.active = false;
    if (stop.cause == SHRANK) {
        // What the file still lacks of its own bytes was nowhere else.
        const run_file *file = file_of(run, stop.fd);
        off_t length = get_file_size(stop.fd);
        if (file != nullptr && length < file->size)
            say("ERROR: bytes %lld to %lld of %s were cut off by another process and are lost\n",
                static_cast<long long>(length), static_cast<long long>(file->size - 1), file->name);
    }
    if (stop.cause == INTERRUPTED) {
        say("ERROR: interrupted by SIG%s; both files are as they were\n", signal_name(caught_signal));
        die();
    }
    exit(1);
}

void fail_call(const char *call)
{
    int error = errno;
    run_stop stop = {FAILED, -1, ""};
    snprintf(stop.text, sizeof stop.text, "%s (%d; %s)", call, error, strerror(error));
    throw stop;
}

void fail(const char *fmt, ...)
{
    run_stop stop = {FAILED, -1, ""};
    va_list args;
    va_start(args, fmt);
    format_line(stop.text, fmt, args);
    va_end(args);
    throw stop;
}

off_t length_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        fail_call("fstat");
    return st.st_size;
}

run_file *file_of(exchange_run &run, int fd)
{
    for (run_file &file : run.file) {
        if (file.fd == fd && fd >= 0)
            return &file;
    }
    return nullptr;
}

const char *name_of(exchange_run &run, int fd)
{
    const run_file *file = file_of(run, fd);
    return file != nullptr ? file->name : "a file";
}

bool begin_run(exchange_run &run, const char *program, const char *path1, const char *path2,
               void (*undo)(exchange_run &run))
{
    static char buffers[2][CHUNK_SIZE];
    run.program = program;
    run.buf[0] = buffers[0];
    run.buf[1] = buffers[1];
    run.buf_size = CHUNK_SIZE;
    if (!open_pair(run, path1, path2))
        return false;
    recover_interrupted(run);
    for (run_file &file : run.file)
        file.size = file.expected = get_file_size(file.fd);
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
    // A report to a pipe whose reader has gone would otherwise kill the process before the files are back.
    signal(SIGPIPE, SIG_IGN);
    run.undo = undo;
    run.active = true;
    for (run_file &file : run.file)
        note_blocks(run, file.fd);
    return true;
}

void check_interrupted(exchange_run &run)
{
    if (caught_signal != 0 && run.active && !run.undoing)
        throw run_stop{INTERRUPTED, -1, ""};
}

void report_shrank(exchange_run &run, int fd)
{
    run_stop stop = {SHRANK, fd, ""};
    snprintf(stop.text, sizeof stop.text, "%s shrank while being exchanged", name_of(run, fd));
    throw stop;
}

void report_grew(exchange_run &run, int fd)
{
    fail("%s grew while being exchanged", name_of(run, fd));
}

// The handlers stay: a signal from here on is answered by the exit after the final cuts, not by skipping them.
void commit_run(exchange_run &run)
{
    run.active = false;
}

void report_partly_exchanged(const exchange_run &run, const char *call)
{
    int error = errno;
    say("ERROR: %s (%d; %s); %s and %s may be partly exchanged\n", call, error, strerror(error), run.file[0].name,
        run.file[1].name);
    exit(1);
}

void finish_run(exchange_run &run)
{
    int signo = caught_signal;
    if (signo == 0)
        return;
    say("%s: completed before SIG%s took effect\n", run.program, signal_name(signo));
    die();
}
