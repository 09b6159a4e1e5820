/*
 * Builds the whole answer to a lone --help or --version in memory, then sends it through
 * write_all, whose result decides the exit status.
 */
#include "help.h"

#include "report_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void answer_help_or_version(int argc, char *argv[], const program_about &about,
                            void (*report_failure)())
{
    // Also keeps argv[1] from being read when no argument was given.
    if (argc != 2)
        return;
    std::string text;
    if (strcmp(argv[1], "--help") == 0)
        text = std::string("Usage: ") + argv[0] + " " + about.arguments + "\n" + about.summary + "\n";
    else if (strcmp(argv[1], "--version") == 0)
        text = std::string(about.name) + " " + PROGRAM_VERSION + "\n";
    else
        return;
    if (!write_all(STDOUT_FILENO, text.data(), text.size())) {
        report_failure();
        exit(1);
    }
    exit(0);
}
