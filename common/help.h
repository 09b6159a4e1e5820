// What each program answers to --help and --version given as its only
// argument; any other command line is the program's own, as before.
#ifndef COMMON_HELP_H
#define COMMON_HELP_H

struct program_about {
    const char *name;       // the first word of the --version line
    const char *arguments;  // what the usage line puts after the invocation name
    const char *summary;    // one line: what the program does
};

// With --help or --version as the only argument, writes the answer to
// standard output and exits with status 0 once all of it is written.  If
// it cannot be written (standard output closed, a full disk), calls
// report_failure with errno set by the failed write, then exits with
// status 1.  Otherwise returns.  Call it first in main: a closed standard
// output is then seen as closed, not as /dev/null.
void answer_help_or_version(int argc, char *argv[], const program_about &about,
                            void (*report_failure)());

#endif
