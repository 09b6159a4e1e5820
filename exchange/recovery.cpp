/*
 * Looks for a kept file that ties the two open files together and, where its record holds, puts
 * the pair back and ends the process. recover_interrupted tries each file in turn as the shorter
 * one, rebuilds in the run the state that the interrupted exchange had recorded, and hands it to
 * undo_kept_file. A kept file for another partner, or one that fails the checks, stops the run
 * before that undo.
 */
#include "recovery.h"

#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "file_ops.h"
#include "file_size.h"
#include "pair.h"
#include "windows.h"
#include "kept_record.h"
#include "report_line.h"

namespace {

// Only the user's own, private, singly named file: another user's would be poured into the user's file.
int open_found_kept_file(const std::string &path, struct stat *st)
{
    // O_NOFOLLOW makes a symbolic link fail here. The checks then use fstat on the descriptor, so
    // they concern the very file that will be read, not whatever the name leads to later.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & 077) != 0 ||
        st->st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Untrusted, or no record of the pair as it stands (a freed inode taken again, a file changed since).
[[noreturn]] void refuse_kept_file(const std::string &path)
{
    fail("%s is left from an exchange that did not finish, and this run cannot finish it; nothing was changed",
          path.c_str());
}

// Exchanging it now would leave that exchange unfinishable, or have its recovery pour the kept content
// over what this run puts there.
void check_no_other_kept_file(const std::string &own, const char *whose)
{
    std::string directory = directory_of(own.c_str());
    const char *slash = strrchr(own.c_str(), '/');
    std::string base = slash != nullptr ? slash + 1 : own;
    // For "a.exchange-original-42" the prefix is "a.exchange-original-", which matches a kept file
    // of the same shorter file with any partner's inode.
    std::string prefix = base.substr(0, base.rfind('-') + 1);
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *entry = readdir(dir)) {
        std::string found = entry->d_name;
        if (found.compare(0, prefix.size(), prefix) != 0 || found == base)
            continue;
        std::string path = directory == "." ? found : directory + "/" + found;
        closedir(dir);
        fail("%s is left from an exchange of %s with another file that did not finish: run that exchange again "
              "first; nothing was changed",
              path.c_str(), whose);
    }
    closedir(dir);
}

// The sizes are those from before the exchange, while expected is the length now. A shorter file
// of 3 bytes that was grown to 9 gets size 3, expected 9 and grown set.
void take_pair(exchange_run &run, int side, off_t shorter_size, off_t longer_size)
{
    run_file &shorter = run.file[side];
    run_file &longer = run.file[1 - side];
    run.pair = {shorter.fd, longer.fd, shorter.name, shorter_size, longer_size, 512};
    run.kept_how = KEPT_BY_COPIES;
    shorter.size = shorter_size;
    longer.size = longer_size;
    for (run_file *file : {&shorter, &longer}) {
        file->expected = length_of(file->fd);
        file->grown = file->expected > file->size;
    }
}

} // namespace

void recover_interrupted(exchange_run &run)
{
    struct stat st[2];
    // Both are needed before the loop below, as each side's kept name holds the other file's
    // inode.
    for (int side : {0, 1}) {
        if (fstat(run.file[side].fd, &st[side]) != 0)
            fail_call("fstat");
    }
    // The present lengths cannot tell which file was the shorter, since the exchange may already
    // have grown or cut them.
    for (int side : {0, 1}) {
        const run_file &shorter = run.file[side];
        const run_file &longer = run.file[1 - side];
        std::string name = kept_name(shorter.name, st[1 - side]);
        if (name.empty())
            continue;
        check_no_other_kept_file(name, shorter.name);
        struct stat kept;
        // lstat also finds a dangling link, which is then refused rather than taken for no kept
        // file.
        if (lstat(name.c_str(), &kept) != 0)
            continue;
        // A name that a crash may yet take away would have the files changed for nothing.
        sync_directory_of(name.c_str());
        int fd = open_found_kept_file(name, &kept);
        kept_state state;
        off_t longer_size = 0;
        // The kept file's own size serves as the shorter file's former size, and the record must
        // agree with it.
        if (fd < 0 || !read_record(fd, kept, shorter.fd, longer.fd, &state, &longer_size))
            refuse_kept_file(name);
        take_pair(run, side, kept.st_size, longer_size);
        run.kept_fd = fd;
        run.kept_named = true;
        run.kept_whose = shorter.name;
        snprintf(run.kept_path, sizeof run.kept_path, "%s", name.c_str());
        run.step = state.step;
        run.backward = state.backward;
        run.window = state.window;
        run.window_size = state.window_size;
        // The undo is given nothing but the run, so all the fields above must be set first.
        undo_kept_file(run);
        report_line("ERROR: an exchange of %s and %s did not finish; %s was put back from %s, so both are as "
                    "they were\n",
                    shorter.name, longer.name, shorter.name, name.c_str());
        exit(1);
    }
}
