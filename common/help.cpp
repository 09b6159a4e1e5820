#include "help.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// All of text to standard output, partial writes continued; false, with
// errno set, on a failed write.
bool write_all(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

void answer_help_or_version(int argc, char *argv[], const program_about &about,
                            void (*report_failure)())
{
    if (argc != 2)
        return;
    std::string text;
    if (strcmp(argv[1], "--help") == 0)
        text = std::string("Usage: ") + argv[0] + " " + about.arguments + "\n" + about.summary + "\n";
    else if (strcmp(argv[1], "--version") == 0)
        text = std::string(about.name) + " " + PROGRAM_VERSION + "\n";
    else
        return;
    if (!write_all(text)) {
        report_failure();
        exit(1);
    }
    exit(0);
}
