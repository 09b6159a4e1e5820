// Finishing an exchange that a crash or a kill left part-way, from its
// kept file, and refusing a kept file that cannot be trusted.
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
#include "pair.h"
#include "kept_file.h"
#include "kept_record.h"
#include "report_line.h"

namespace {

// Sizes as a run sees them, and whether the kept file at `path` may be
// trusted: a regular file of the run's own user, readable by no one else,
// with no other name (a file put there by another user is never taken for
// the run's own, which would pour it into the user's file).
int open_found_kept_file(const std::string &path, struct stat *st)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & 077) != 0 ||
        st->st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

void sync_and_remove(const std::string &path)
{
    if (unlink(path.c_str()) != 0)
        syserr("unlink");
    sync_directory_of(path.c_str());
}

// A kept file found for the pair that this run may not finish from: not
// the user's own, readable by others, with another name, or with no record
// of this pair as it stands (a file that took a freed inode number, a
// longer file changed since).  Nothing is changed; the user decides.
[[noreturn]] void refuse_kept_file(const std::string &path)
{
    fatal("%s is left from an exchange that did not finish, and this run cannot finish it; nothing was changed",
          path.c_str());
}

// A kept file beside `whose` from an exchange of it with another file:
// exchanging it now would leave that one unfinishable, or have its
// recovery pour the kept content over what this run puts there.
void check_no_other_kept_file(const std::string &own, const char *whose)
{
    std::string directory = directory_of(own.c_str());
    const char *slash = strrchr(own.c_str(), '/');
    std::string base = slash != nullptr ? slash + 1 : own;
    std::string prefix = base.substr(0, base.rfind('-') + 1);
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *entry = readdir(dir)) {
        std::string found = entry->d_name;
        if (found.compare(0, prefix.size(), prefix) != 0 || found == base || found == base + COMMITTED_SUFFIX)
            continue;
        std::string path = directory == "." ? found : directory + "/" + found;
        closedir(dir);
        fatal("%s is left from an exchange of %s with another file that did not finish: run that exchange again "
              "first; nothing was changed",
              path.c_str(), whose);
    }
    closedir(dir);
}

} // namespace

void recover_interrupted(exchange_run &run)
{
    struct stat st[2];
    for (int side : {0, 1}) {
        if (fstat(run.file[side].fd, &st[side]) != 0)
            syserr("fstat");
    }
    for (int side : {0, 1}) {
        const run_file &shorter = run.file[side];
        const run_file &longer = run.file[1 - side];
        std::string name = kept_name(shorter.name, st[1 - side]);
        if (name.empty())
            continue;
        check_no_other_kept_file(name, shorter.name);
        for (bool committed : {false, true}) {
            std::string path = committed ? name + COMMITTED_SUFFIX : name;
            struct stat kept;
            if (lstat(path.c_str(), &kept) != 0)
                continue;
            // Acted on only once it is on disk as found: a rename that a
            // crash may yet undo would have the wrong file put back.
            sync_directory_of(path.c_str());
            int fd = open_found_kept_file(path, &kept);
            if (fd < 0 || !record_matches(fd, kept, shorter.fd, longer.fd, committed))
                refuse_kept_file(path);
            // Rolled back: the shorter file gets its own content again.
            // Completed: the longer file gets the shorter one's; the
            // shorter file already holds the longer one's, whole.
            int to = committed ? longer.fd : shorter.fd;
            run.pair.shorter = shorter.fd;
            run.pair.longer = longer.fd;
            run.kept_how = KEPT_BY_COPIES;
            copy_over(run, fd, to, kept.st_size);
            if (ftruncate(to, kept.st_size) != 0)
                syserr("truncate");
            sync_file(to);
            close(fd);
            sync_and_remove(path);
            if (committed)
                report_line("ERROR: an exchange of %s and %s did not finish; it was completed from %s, so they "
                            "are exchanged\n",
                            shorter.name, longer.name, path.c_str());
            else
                report_line("ERROR: an exchange of %s and %s did not finish; %s was put back from %s, so both "
                            "are as they were\n",
                            shorter.name, longer.name, shorter.name, path.c_str());
            exit(1);
        }
    }
}
