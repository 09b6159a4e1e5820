/*
 * Names a kept file and renders the one-line record that ties it to its pair, then decides whether
 * a record found later still describes the two open files. Writing and reading share record_text:
 * read_record takes the state out of the stored words, renders it afresh from the live inodes and
 * birth times, and accepts only the same words. The files' present lengths must also fit that
 * state. Failure shows as an empty string or false, and the caller decides what to do.
 */
#include "kept_record.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_size.h"

std::string kept_name(const char *whose, const struct stat &other)
{
    struct stat st;
    char real[PATH_MAX];
    // Just a link is resolved; any other path stays as given. Where realpath fails, the link's own
    // name is used.
    if (lstat(whose, &st) == 0 && S_ISLNK(st.st_mode) && realpath(whose, real) != nullptr)
        whose = real;
    std::string path = whose;
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".exchange-original-%llu", static_cast<unsigned long long>(other.st_ino));
    // A name too long for the suffix is cut at a character boundary: the record, not the name, ties the pair.
    size_t base = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    // With inode 131 the suffix has 22 bytes, which leaves 233 of NAME_MAX's 255 for the file's
    // own name.
    size_t room = NAME_MAX - strlen(suffix);
    if (path.size() - base > room) {
        size_t cut = base + room;
        // path[cut] is the first byte dropped. If it is a UTF-8 continuation byte (10xxxxxx), its
        // character would be split, so the cut moves back to the lead byte and the whole character
        // goes.
        while (cut > base && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80)
            --cut;
        path.resize(cut);
    }
    path += suffix;
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    if (path.size() >= PATH_MAX)
        return "";
    return path;
}

// "d/a" gives "d", "/a" gives "/" and a bare "a" gives ".".
std::string directory_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    return std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
}

namespace {

// Indexed by kept_step, so the order must match the enum. Two steps share "kept": the record does
// not tell them apart.
const char *const STEP_WORDS[] = {"between", "kept", "kept", "committed"};

std::string pair_text(int shorter, int longer, off_t shorter_size, off_t longer_size)
{
    struct statx sx[2];
    int fds[2] = {shorter, longer};
    for (int i : {0, 1}) {
        if (statx(fds[i], "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx[i]) != 0)
            return "";
        // A filesystem without birth times gets zeros, so that the text is the same when written
        // and when compared.
        if ((sx[i].stx_mask & STATX_BTIME) == 0)
            sx[i].stx_btime = {};
    }
    char text[256];
    snprintf(text, sizeof text, "exchange 2 %llu %lld.%u %llu %lld.%u %lld %lld",
             static_cast<unsigned long long>(sx[0].stx_ino),
             static_cast<long long>(sx[0].stx_btime.tv_sec), sx[0].stx_btime.tv_nsec,
             static_cast<unsigned long long>(sx[1].stx_ino), static_cast<long long>(sx[1].stx_btime.tv_sec),
             sx[1].stx_btime.tv_nsec, static_cast<long long>(shorter_size), static_cast<long long>(longer_size));
    return text;
}

// The shorter file is grown a byte past l in the first window and cut to l after; the longer is grown a
// byte where the two are of one size and cut to s after the last window; turned back, the shorter is cut
// to s last.
bool lengths_fit(const kept_state &state, off_t s, off_t l, off_t now_s, off_t now_l)
{
    // Windows count from 0: with s = 8 and windows of 4 the last is (8 - 1) / 4 = 1, not 2.
    off_t last = state.window_size > 0 && s > 0 ? (s - 1) / state.window_size : 0;
    // Covers NOTHING_KEPT as well. With s = 3 and l = 8 the shorter file may then be 3, 8 or 9
    // bytes long, the longer just 8.
    bool first_kept = state.window == 0 && !state.backward && state.step != LONGER_REPLACED;
    bool last_committed = state.window == last && !state.backward && state.step == LONGER_REPLACED;
    bool first_back = state.window == 0 && state.backward && state.step == LONGER_REPLACED;
    bool shorter_fits = now_s == l || (first_kept && (now_s == s || now_s == l + 1)) || (first_back && now_s == s);
    bool longer_fits = now_l == l || (now_l == l + 1 && !first_kept) || (last_committed && now_l == s);
    return shorter_fits && longer_fits;
}

} // namespace

std::string record_text(int shorter, int longer, off_t shorter_size, off_t longer_size, const kept_state &state)
{
    std::string pair = pair_text(shorter, longer, shorter_size, longer_size);
    if (pair.empty())
        return "";
    char text[128];
    snprintf(text, sizeof text, " %s %s %lld %lld", STEP_WORDS[state.step], state.backward ? "back" : "forward",
             static_cast<long long>(state.window), static_cast<long long>(state.window_size));
    return pair + text;
}

namespace {

// Takes a whole non-negative decimal: "12x" stops at the x, and an overflow shows in errno, which
// must be cleared first. *value is written even on failure.
bool parse_size(const std::string &word, long long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = std::strtoll(word.c_str(), &end, 10);
    return !word.empty() && *end == '\0' && errno == 0 && *value >= 0;
}

} // namespace

bool read_record(int fd, const struct stat &kept, int shorter, int longer, kept_state *state, off_t *longer_size)
{
    char text[256];
    // One byte is held back for the terminator. A value too long for the buffer makes the call
    // fail, so it is refused rather than read in part.
    ssize_t length = fgetxattr(fd, RECORD_ATTRIBUTE, text, sizeof text - 1);
    if (length <= 0)
        return false;
    text[length] = '\0';
    // "exchange 2", the pair's six words, then the state's four.
    std::vector<std::string> words;
    for (const char *word = strtok(text, " "); word != nullptr; word = strtok(nullptr, " "))
        words.emplace_back(word);
    long long l, window, window_size;
    if (words.size() != 12 || !parse_size(words[7], &l) || !parse_size(words[10], &window) ||
        !parse_size(words[11], &window_size))
        return false;
    kept_state found;
    found.backward = words[9] == "back";
    found.window = window;
    found.window_size = window_size;
    // An unknown word falls through to NOTHING_KEPT, but is rendered as "between" below and so
    // fails the comparison. The direction word is checked the same way.
    found.step = words[8] == "committed" ? LONGER_REPLACED : words[8] == "kept" ? SHORTER_REPLACED : NOTHING_KEPT;
    off_t s = kept.st_size;
    std::string expected = record_text(shorter, longer, s, l, found);
    std::string joined = words[0];
    for (size_t i = 1; i < words.size(); ++i)
        joined += " " + words[i];
    // The zero test must come before the division.
    if (expected != joined || window_size == 0 || (s > 0 && window > (s - 1) / window_size))
        return false;
    if (!lengths_fit(found, s, l, length_of(shorter), length_of(longer)))
        return false;
    *state = found;
    *longer_size = l;
    return true;
}
