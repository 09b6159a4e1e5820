#include "kept_record.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_size.h"

// "dir/a.exchange-original-<inode of other>" for the file named `whose`;
// a name that is a symbolic link is followed, so that the kept file lies
// beside the file itself and a run that names it otherwise finds it too.
// Empty where it would not fit a path.
std::string kept_name(const char *whose, const struct stat &other)
{
    struct stat st;
    char real[PATH_MAX];
    if (lstat(whose, &st) == 0 && S_ISLNK(st.st_mode) && realpath(whose, real) != nullptr)
        whose = real;
    std::string path = whose;
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".exchange-original-%llu", static_cast<unsigned long long>(other.st_ino));
    // A name too long to take the suffix is cut short first, at a character
    // boundary, so that its kept file can be named too: the record on it
    // says which file it belongs to.
    size_t base = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    size_t room = NAME_MAX - strlen(suffix) - (sizeof COMMITTED_SUFFIX - 1);
    if (path.size() - base > room) {
        size_t cut = base + room;
        while (cut > base && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80)
            --cut;
        path.resize(cut);
    }
    path += suffix;
    if (path.size() + sizeof COMMITTED_SUFFIX > PATH_MAX)
        return "";
    return path;
}

std::string directory_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    return std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
}

// What ties a kept file to its pair, written on it before it is named:
// both files' inode numbers and birth times (an inode number freed and
// taken again by a new file has another birth time), and both sizes.  Not
// the device number, which a filesystem mounted again may not get back.
std::string pair_record(int shorter, int longer, off_t shorter_size, off_t longer_size)
{
    struct statx sx[2];
    int fds[2] = {shorter, longer};
    for (int i : {0, 1}) {
        if (statx(fds[i], "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx[i]) != 0)
            return "";
        if ((sx[i].stx_mask & STATX_BTIME) == 0)
            sx[i].stx_btime = {};
    }
    char text[256];
    snprintf(text, sizeof text, "exchange 1 %llu %lld.%u %llu %lld.%u %lld %lld",
             static_cast<unsigned long long>(sx[0].stx_ino),
             static_cast<long long>(sx[0].stx_btime.tv_sec), sx[0].stx_btime.tv_nsec,
             static_cast<unsigned long long>(sx[1].stx_ino), static_cast<long long>(sx[1].stx_btime.tv_sec),
             sx[1].stx_btime.tv_nsec, static_cast<long long>(shorter_size), static_cast<long long>(longer_size));
    return text;
}

// Whether the record on the kept file at fd is that of this pair: the
// same two files, the shorter file's former content whole in it, and each
// file at a length the interrupted run may have left it at.  Before the
// commit the longer file is as it was, and the shorter file at its own
// length, or grown to the longer one (and the byte past it); after it, the
// shorter file holds the longer content, and the longer file is at its
// own length (or the byte past it) or cut to the shorter length.  A length
// another process gave either file since fails the check.
bool record_matches(int fd, const struct stat &kept, int shorter, int longer, bool committed)
{
    char text[256];
    ssize_t length = fgetxattr(fd, RECORD_ATTRIBUTE, text, sizeof text - 1);
    if (length <= 0)
        return false;
    text[length] = '\0';
    std::string found = text;
    size_t last = found.rfind(' ');
    if (last == std::string::npos)
        return false;
    off_t longer_size = std::strtoll(found.c_str() + last + 1, nullptr, 10);
    off_t shorter_size = kept.st_size;
    if (pair_record(shorter, longer, shorter_size, longer_size) != found)
        return false;
    off_t now_shorter = get_file_size(shorter);
    off_t now_longer = get_file_size(longer);
    if (!committed)
        return now_longer == longer_size &&
               (now_shorter == shorter_size || now_shorter == longer_size || now_shorter == longer_size + 1);
    return now_shorter == longer_size &&
           (now_longer == longer_size || now_longer == longer_size + 1 || now_longer == shorter_size);
}

