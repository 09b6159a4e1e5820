/*
 * Gives the exchange tests their files, scratch filesystems and ways to judge a run. Layout
 * helpers write seeded bytes with holes between them and return the full expected content, which
 * tests compare after a run. A scratch_fs is mounted first, then files are made in it, and
 * fill_disk takes up the remaining space. Other helpers read what a stopped or failed run left
 * behind: the record attribute, the kept file's name, blocks and inodes. Some helpers throw when
 * their setup fails, while others record a gtest failure and go on.
 */
#include "exchange_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <stdexcept>

// The order matters: the partial-write cases take element 0 and expect an error line from write,
// which is the blocking program's.
const tested_program both_programs[2] = {{EXCHANGE_BLOCKING_BIN}, {EXCHANGE_BIN}};

void PrintTo(const program_and_order &c, std::ostream *os)
{
    *os << c.program.name() << (c.longer_first ? ", longer file first" : ", shorter file first");
}

// Gives four cases, the longer file first and then the shorter first for each program.
std::vector<program_and_order> both_programs_either_order()
{
    std::vector<program_and_order> cases;
    for (const tested_program &program : both_programs)
        for (bool longer_first : {true, false})
            cases.push_back({program, longer_first});
    return cases;
}

// Splits the file's record attribute at white space. A file with no attribute or an empty one
// gives an empty list, and so does a value over 255 bytes, since getxattr then fails instead of
// cutting it short.
std::vector<std::string> record_words(const std::string &path)
{
    char text[256];
    ssize_t length = getxattr(path.c_str(), "user.exchange-record", text, sizeof text - 1);
    std::vector<std::string> words;
    if (length <= 0)
        return words;
    std::istringstream in(std::string(text, static_cast<size_t>(length)));
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// mkfs.ext4 puts lost+found in a new filesystem's root. Dropping it lets one expected list serve
// for the other filesystems too.
std::vector<std::string> names_in(const std::string &root)
{
    std::vector<std::string> names = list_dir(root);
    names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
    return names;
}

// Returns the first name in list_dir's order that contains the marker, without its directory, or
// an empty string when there is none.
std::string kept_file_in(const std::string &root)
{
    for (const std::string &name : list_dir(root))
        if (name.find(".exchange-original-") != std::string::npos)
            return name;
    return "";
}

// The step is the ninth word of a record of exactly twelve. A missing record or one of another
// length gives an empty string, so that a word from the wrong place is not taken for a step.
std::string recorded_step(const std::string &path)
{
    std::vector<std::string> words = record_words(path);
    return words.size() == 12 ? words[8] : "";
}

// The whole of err must be this one line, and its numbers must bear it out: 4096 needed with 4096
// free is not accepted as a refusal.
bool is_room_refusal(const std::string &err)
{
    static const std::regex line(
        "ERROR: not enough room beside [^\n]+ to keep a copy while exchanging: ([0-9]+) bytes needed, ([0-9]+) free\n");
    std::smatch m;
    return std::regex_match(err, m, line) && std::stoll(m[1]) > std::stoll(m[2]);
}

sparse_layout dense(size_t size)
{
    return {size, {{0, size}}};
}

// Data and holes of 4 KiB alternate, starting with data, and the last range is cut at the end of
// the file. A size of 10 KiB gives 4 KiB at 0 and 2 KiB at 8 KiB.
sparse_layout every_other_block(size_t size)
{
    sparse_layout layout{size, {}};
    for (size_t offset = 0; offset < size; offset += 8 * KiB)
        layout.data.push_back({offset, std::min(4 * KiB, size - offset)});
    return layout;
}

// pair_size sets the lengths in the first three layouts; the others have fixed sizes.
std::vector<full_disk_layout> full_disk_layouts(size_t pair_size)
{
    return {
        {"dense_and_dense", dense(pair_size), dense(pair_size)},
        {"dense_and_sparse", dense(pair_size), every_other_block(pair_size)},
        {"sparse_and_dense", every_other_block(pair_size), dense(pair_size)},
        {"tail_longer_than_the_free_space", dense(1000), dense(30 * MiB)},
        {"1MiB_and_30MiB", dense(MiB), dense(30 * MiB)},
        {"two_30MiB_files_of_one_block", {30 * MiB, {{12 * MiB, 4 * KiB}}},
         {30 * MiB, {{12 * MiB, 4 * KiB}}}, false},
    };
}

// Returns what the file must read as, holes being zeros. Ranges take consecutive seeds: three
// ranges from seed 5 use 5, 6 and 7, so a second file needs a seed outside that run to differ.
// Ranges must lie within layout.size, or the file would grow past the returned content.
std::string make_layout(const std::string &path, const sparse_layout &layout, unsigned seed)
{
    std::string content(layout.size, '\0');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setting the length first leaves the whole file a hole, so whatever the loop skips stays
    // unallocated, a hole at the end included.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(layout.size)) != 0)
        throw std::runtime_error("cannot make " + path);
    for (const data_range &range : layout.data) {
        std::string bytes = random_bytes(range.length, seed++);
        content.replace(range.offset, range.length, bytes);
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.offset)) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + path);
    }
    close(fd);
    return content;
}

// A failed stat is recorded as a test failure and gives 0, as st starts zeroed; blocks_of throws
// instead.
ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Counts allocated space in units of 512 bytes, not length: a 4 KiB data block counts as 8, and a
// hole adds nothing.
long blocks_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return static_cast<long>(st.st_blocks);
}

// f_bfree includes blocks reserved for root, unlike the f_bavail that fill_disk goes by.
unsigned long free_blocks(const std::string &path)
{
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot statvfs " + path);
    return st.f_bfree;
}

// Grows one file, "filler", until about leave bytes are available. It tries to reserve the space
// in one call, and falls back to writing zeros where reserving is not supported.
void fill_disk(const std::string &root, off_t leave)
{
    std::string path = root + "/filler";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot make " + path);
    struct statvfs st;
    fstatvfs(fd, &st);
    // Negative when less than leave is already free; both ways of filling are then skipped.
    auto room = static_cast<off_t>(st.f_bavail * st.f_frsize) - leave;
    std::string zeros(4 * KiB, '\0');
    off_t end = 0;
    // A filesystem that cannot reserve (ext4 without extents) is filled
    // with zeros, a block at a time, its block map taking some of it.
    if (room > 0 && fallocate(fd, 0, 0, room) != 0 && errno == EOPNOTSUPP) {
        // The free space is read again after each write, because the block map grows too and room
        // alone would overshoot.
        while (end + static_cast<off_t>(zeros.size()) <= room &&
               pwrite(fd, zeros.data(), zeros.size(), end) > 0 && (fstatvfs(fd, &st), true) &&
               static_cast<off_t>(st.f_bavail * st.f_frsize) > leave)
            end += static_cast<off_t>(zeros.size());
        room = 0;
    }
    // The filesystem's own metadata may need part of the space, so a refused reservation is tried
    // again 64 KiB smaller: 1024 KiB, then 960 KiB.
    while (room > 0 && fallocate(fd, 0, 0, room) != 0)
        room -= static_cast<off_t>(64 * KiB);
    end = std::max<off_t>(std::max<off_t>(room, 0), end);
    // With nothing to be left, blocks are written past the reserved part until a write fails,
    // which uses up what the 64 KiB steps missed.
    while (leave == 0 && pwrite(fd, zeros.data(), zeros.size(), end) > 0)
        end += static_cast<off_t>(zeros.size());
    fsync(fd);
    close(fd);
}

void PrintTo(fs_kind fs, std::ostream *os)
{
    *os << fs_name(fs);
}

const char *fs_name(fs_kind fs)
{
    // Without a default label, compilers can warn when a new fs_kind has no name here.
    switch (fs) {
    case fs_kind::DEFAULT:
        return "default";
    case fs_kind::TMPFS:
        return "tmpfs";
    case fs_kind::EXT4:
        return "ext4";
    case fs_kind::EXT4_BLOCK_MAPPED:
        return "ext4_without_extents";
    case fs_kind::XFS:
        return "xfs";
    case fs_kind::XFS_EXCHANGE_RANGE:
        return "xfs_exchange_range";
    case fs_kind::XFS_WITHOUT_REFLINK:
        return "xfs_without_reflink";
    case fs_kind::BTRFS:
        return "btrfs";
    }
    return "?";
}

scratch_fs::~scratch_fs()
{
    if (mounted_)
        run({"umount", root_});
}

// Returns an empty string on success, otherwise the reason it could not mount. DEFAULT succeeds
// without mounting, so mounted_ stays false and the destructor unmounts nothing.
std::string scratch_fs::mount(fs_kind fs)
{
    if (fs == fs_kind::DEFAULT)
        return "";
    if (geteuid() != 0)
        return "mounting a filesystem needs root";
    root_ = dir_ / name_;
    // Images beside the default mount point keep their former names.
    std::string image_prefix = name_ == "mnt" ? "" : name_ + ".";
    if (mkdir(root_.c_str(), 0755) != 0)
        return "cannot make the mount point";
    run_result r;
    if (fs == fs_kind::TMPFS) {
        // image_ stays empty for tmpfs, whose contents an unmount would lose; settle then just
        // syncs.
        r = run({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", root_});
    } else if (fs == fs_kind::EXT4 || fs == fs_kind::EXT4_BLOCK_MAPPED) {
        // No blocks reserved for root, so that root meets a full disk
        // where an ordinary user would.
        if (!have_program("mkfs.ext4"))
            return "mkfs.ext4 (e2fsprogs) is not installed";
        std::string image = dir_ / (image_prefix + "ext4.img");
        std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-m", "0", image};
        // Inserted right after the program's name, so that the image stays the last argument.
        if (fs == fs_kind::EXT4_BLOCK_MAPPED)
            mkfs.insert(mkfs.begin() + 1, {"-O", "^extent,^64bit"});
        if (run({"truncate", "-s", "64M", image}).status != 0 || run(mkfs).status != 0)
            return "cannot make an ext4 image";
        r = run({"mount", "-o", "loop", image, root_});
        image_ = image;
    } else if (fs == fs_kind::BTRFS) {
        if (!have_program("mkfs.btrfs"))
            return "mkfs.btrfs (btrfs-progs) is not installed";
        std::string image = dir_ / (image_prefix + "btrfs.img");
        if (run({"truncate", "-s", "320M", image}).status != 0 || run({"mkfs.btrfs", "-q", "-f", image}).status != 0)
            return "cannot make a Btrfs image";
        r = run({"mount", "-o", "loop", image, root_});
        image_ = image;
    } else {
        if (!have_program("mkfs.xfs"))
            return "mkfs.xfs (xfsprogs) is not installed";
        std::vector<std::string> mkfs = {"mkfs.xfs", "-q", "-m",
                                         fs == fs_kind::XFS_WITHOUT_REFLINK ? "reflink=0" : "reflink=1"};
        if (fs == fs_kind::XFS_EXCHANGE_RANGE) {
            run_options offline;
            offline.env = {{"FX_TEST_MIRROR", "off"}};
            run_result found = run({"bash", NEWER_XFSPROGS_SH, XFSPROGS_CACHE}, offline);
            if (found.status != 0)
                return "Debian 12's mkfs.xfs cannot make XFS with exchange-range, and Debian 13's is not in " +
                       std::string(XFSPROGS_CACHE) + " (the exchange_crash_exchange-range test downloads it): " +
                       found.err;
            // The script's first output line is the directory of the unpacked tools.
            std::string root = found.out.substr(0, found.out.find('\n'));
            std::string lib = root + "/usr/lib/x86_64-linux-gnu";
            // Replaces the whole command. That mkfs.xfs is started through the loader and
            // libraries of its own tree, since the host's C library may be too old for it.
            mkfs = {lib + "/ld-linux-x86-64.so.2", "--library-path", lib, root + "/usr/sbin/mkfs.xfs",
                    "-q", "-i", "exchange=1"};
        }
        std::string image = dir_ / (image_prefix + "xfs.img");
        mkfs.push_back(image);
        if (run({"truncate", "-s", "320M", image}).status != 0 || run(mkfs).status != 0)
            return "cannot make an XFS image";
        r = run({"mount", "-o", "loop", image, root_});
        image_ = image;
    }
    if (r.status != 0)
        return "cannot mount a " + std::string(fs_name(fs)) + " here: " + r.err;
    mounted_ = true;
    return "";
}

// Unmounting writes everything out and drops the caches, so later reads and block counts come from
// the image. No file under root_ may be open, as umount refuses a busy filesystem. mounted_
// follows the remount, which keeps the destructor right if that fails.
void scratch_fs::settle()
{
    if (image_.empty()) {
        run({"sync"});
        return;
    }
    run({"umount", root_});
    mounted_ = run({"mount", "-o", "loop", image_, root_}).status == 0;
}

// Holes lie at 512 to 768 KiB and at 1088 to 1792 KiB. The last range ends at 4096 KiB + 123,
// exactly the file's size.
const sparse_layout restore_layout_a = {
    4 * MiB + 123, {{0, 512 * KiB}, {768 * KiB, 320 * KiB}, {1792 * KiB, 2304 * KiB + 123}}};
const sparse_layout restore_layout_dense_a = {4 * MiB + 123, {{0, 4 * MiB + 123}}};
const sparse_layout restore_layout_b = {2 * MiB + 5, {{0, 2 * MiB + 5}}};

// Looks at the first end entries, so end must not exceed calls.size(). Gives 0 when none of them
// is that syscall.
int last_number_before(const std::vector<traced_call> &calls, size_t end, const std::string &syscall)
{
    int number = 0;
    for (size_t i = 0; i < end; ++i)
        if (calls[i].syscall == syscall)
            number = calls[i].number;
    return number;
}

run_result run_stopped_before(const std::vector<std::string> &argv, run_options options,
                              const std::string &stop_before, const std::function<void()> &change,
                              bool *stopped, int signo)
{
    return run_stopped_before(argv, std::move(options), stop_before, std::function<void(pid_t)>([&](pid_t) { change(); }),
                              stopped, signo);
}

run_result run_stopped_before(const std::vector<std::string> &argv, run_options options,
                              const std::string &stop_before, const std::function<void(pid_t)> &change,
                              bool *stopped, int signo)
{
    // The caller's own settings (STOP_BEFORE_CALL_LOG) go with the shim's.
    options.env.insert(options.env.begin(), {{"LD_PRELOAD", STOP_BEFORE_CALL_SO},
                                             {"STOP_BEFORE_CALL", stop_before},
                                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    running_program program = start_program(argv, options);
    siginfo_t info{};
    // WNOWAIT leaves an exit to finish_program.
    *stopped = waitid(P_PID, static_cast<id_t>(program.pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
               info.si_code == CLD_STOPPED;
    // A program that exits without reaching the call leaves *stopped false, and change is not run,
    // so callers need to check it.
    if (*stopped) {
        change(program.pid);
        if (signo != 0)
            kill(program.pid, signo);
        // A signal sent to the stopped program stays pending until this lets it go on, except
        // SIGKILL, which acts at once.
        kill(program.pid, SIGCONT);
    }
    return finish_program(program);
}

const std::string appended_line = "APPENDED-LOG-LINE\n";

// There is no O_CREAT: the file must exist, or the write fails and is recorded as a test failure.
void append_line(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(fd, appended_line.data(), appended_line.size()),
              static_cast<ssize_t>(appended_line.size()));
    close(fd);
}

// a and b are the contents from before the run. The result tells which outcome the exit status
// claimed, true for an exchange; wrong bytes are recorded as failures and do not change it.
bool expect_exchanged_or_refused_for_space(const run_result &r, const scratch_fs &fs,
                                           const std::string &a, const std::string &b)
{
    if (r.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(fs / "a") == b) << "a does not hold b's former bytes";
        EXPECT_TRUE(read_file(fs / "b") == a) << "b does not hold a's former bytes";
        return true;
    }
    EXPECT_EQ(r.status, 1);
    // Space may run out in two ways: the program's own check refuses, or fallocate fails. Both
    // must leave the files as they were.
    if (!is_room_refusal(r.err)) {
        EXPECT_EQ(r.err, "ERROR: fallocate (28; No space left on device)\n");
    }
    EXPECT_TRUE(read_file(fs / "a") == a) << "a changed";
    EXPECT_TRUE(read_file(fs / "b") == b) << "b changed";
    return false;
}
