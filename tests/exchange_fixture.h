// What the exchange test suites share: running a program on a pair of files
// in a private directory, sparse layouts, scratch filesystems, and runs
// stopped part-way for another process's change.
#ifndef TESTS_EXCHANGE_FIXTURE_H
#define TESTS_EXCHANGE_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

extern const tested_program both_programs[2];

class exchange_fixture {
protected:
    temp_dir dir;

    run_result exchange(const std::string &program, const std::vector<std::string> &args,
                        run_options options = {})
    {
        options.cwd = dir.path();
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, options);
    }

    // Runs the program on a and b holding the given contents and expects
    // the contents swapped, lengths included, silently and with status 0.
    void expect_swap(const std::string &program, const std::string &a, const std::string &b)
    {
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        run_result r = exchange(program, {"a", "b"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        std::string now_a = read_file(dir / "a");
        std::string now_b = read_file(dir / "b");
        EXPECT_EQ(now_a.size(), b.size());
        EXPECT_EQ(now_b.size(), a.size());
        EXPECT_TRUE(now_a == b) << "a does not hold b's former bytes";
        EXPECT_TRUE(now_b == a) << "b does not hold a's former bytes";
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
    }
};

// A file's layout: its size and where its data lies; the rest is holes.
struct data_range {
    size_t offset;
    size_t length;
};

struct sparse_layout {
    size_t size;
    std::vector<data_range> data;
};

sparse_layout dense(size_t size);
// Data in every other 4 KiB block, as a file written piecemeal often is.
sparse_layout every_other_block(size_t size);

// The pairs of layouts the full-disk tests exchange.
struct full_disk_layout {
    const char *name;
    sparse_layout first;
    sparse_layout second;
    bool fill = true;  // the pair alone takes the disk once its holes are written
};

// 20 MiB pairs fill a third of the 64 MiB filesystems; the 300 MiB XFS gets
// 40 MiB ones.  A 30 MiB tail is longer than any free space left.
std::vector<full_disk_layout> full_disk_layouts(size_t pair_size);

// A file of the layout's size whose data ranges hold random bytes; returns
// its content.
std::string make_layout(const std::string &path, const sparse_layout &layout, unsigned seed);

long blocks_of(const std::string &path);
// The inode number of the file at path (a failure if there is none).
ino_t inode_of(const std::string &path);
unsigned long free_blocks(const std::string &path);

// Takes every free block of the filesystem at `root` but `leave` bytes into
// one file: as much as fallocate will give, then, for a disk left full, zeros
// a block at a time until none is left.
void fill_disk(const std::string &root, off_t leave = 0);

// EXT4_BLOCK_MAPPED: an ext4 made without extents (mkfs.ext4 -O ^extent),
// whose files map their blocks one by one and cannot preallocate.
// XFS_EXCHANGE_RANGE: XFS made with exchange-range by Debian 13's mkfs.xfs,
// as tests/newer_xfsprogs.sh has unpacked it in the build tree (this
// fixture downloads nothing; the crash test does).
enum class fs_kind { DEFAULT, TMPFS, EXT4, EXT4_BLOCK_MAPPED, XFS, XFS_EXCHANGE_RANGE, XFS_WITHOUT_REFLINK, BTRFS };

const char *fs_name(fs_kind fs);
// Tables of filesystems print their name, not the enumerator's bytes.
void PrintTo(fs_kind fs, std::ostream *os);

// The directory the pair is made in: the temporary directory itself, or a
// filesystem of the kind mounted under it for the test, at `name` (two of
// them in one directory take two names).
class scratch_fs {
public:
    explicit scratch_fs(const temp_dir &dir, std::string name = "mnt")
        : dir_(dir), name_(std::move(name)), root_(dir.path())
    {
    }
    ~scratch_fs();
    scratch_fs(const scratch_fs &) = delete;
    scratch_fs &operator=(const scratch_fs &) = delete;

    // Why the kind cannot be had here ("" when it is mounted).
    std::string mount(fs_kind fs);

    // Blocks counted as they will stay: XFS counts the blocks it holds in
    // reserve for a copy-on-write (a write to a shared block takes a whole
    // 128 KiB extent of them) until the inode leaves memory, which a
    // remount makes happen now.
    void settle();

    const std::string &root() const { return root_; }
    std::string operator/(const std::string &name) const { return root_ + "/" + name; }

private:
    const temp_dir &dir_;
    std::string name_;
    std::string root_;
    std::string image_;
    bool mounted_ = false;
};

// Each exchange program with the pair either way round: a the longer
// file, or b.
struct program_and_order {
    tested_program program;
    bool longer_first;  // a is the longer file
};
void PrintTo(const program_and_order &c, std::ostream *os);
std::vector<program_and_order> both_programs_either_order();

// The words of the record on the kept file at `path`: "exchange 2", the
// pair's six, then the step, the direction, the window and its size; none
// without a record.  recorded_step is the step: "kept", "committed", or
// "between" windows.
std::vector<std::string> record_words(const std::string &path);
// The names in directory `root`, sorted, but for a filesystem's lost+found;
// and the kept file's among them ("" where there is none).
std::vector<std::string> names_in(const std::string &root);
std::string kept_file_in(const std::string &root);
std::string recorded_step(const std::string &path);

// Whether err is exchange's one line refusing a run for want of room for
// its kept file, with more bytes needed than it found free.
bool is_room_refusal(const std::string &err);

// The outcome a run on a disk too full for it may have: the pair exchanged
// with nothing printed, or the one reservation line (or exchange's refusal
// for want of room for its kept file) and both files as they were (a and b
// their former contents).  True when the run completed.
bool expect_exchanged_or_refused_for_space(const run_result &r, const scratch_fs &fs,
                                           const std::string &a, const std::string &b);

// a: 4 MiB + 123 with holes inside the shared chunks, for exchange, which
// keeps holes (exchange_blocking writes them out, so there it is dense);
// b: 2 MiB + 5, dense.  Shared chunks, then a one-sided tail.
extern const sparse_layout restore_layout_a;
extern const sparse_layout restore_layout_dense_a;
extern const sparse_layout restore_layout_b;

// 512-byte blocks that a restored file may hold beyond its former count:
// two 4 KiB blocks of extent tree, which ext4 keeps once a file's extents
// have outgrown its inode, depending on when writeback ran.  A reservation
// left past the end, or holes written out, is far more.
constexpr long METADATA_SLACK = 16;

class restore_fixture : public exchange_fixture {
protected:
    scratch_fs fs{dir};
    std::string a, b;
    long a_blocks = 0, b_blocks = 0;

    void make_pair(const std::string &program)
    {
        bool keeps_holes = program != EXCHANGE_BLOCKING_BIN;
        a = make_layout(fs / "a", keeps_holes ? restore_layout_a : restore_layout_dense_a, 301);
        b = make_layout(fs / "b", restore_layout_b, 401);
        fs.settle();
        a_blocks = blocks_of(fs / "a");
        b_blocks = blocks_of(fs / "b");
    }

    run_options in_fs() const
    {
        run_options options;
        options.cwd = fs.root();
        return options;
    }

    // Both files byte for byte and block for block as make_pair left them,
    // and nothing else beside them.
    void expect_as_they_were(const std::string &how)
    {
        fs.settle();
        EXPECT_TRUE(read_file(fs / "a") == a) << how << ": a changed";
        EXPECT_TRUE(read_file(fs / "b") == b) << how << ": b changed";
        EXPECT_NEAR(blocks_of(fs / "a"), a_blocks, METADATA_SLACK) << how << ": a's blocks";
        EXPECT_NEAR(blocks_of(fs / "b"), b_blocks, METADATA_SLACK) << how << ": b's blocks";
        EXPECT_EQ(names_in(fs.root()), (std::vector<std::string>{"a", "b"})) << how;
    }
};

// strace's number (what its when= counts, from the process start) of the
// last call of `syscall` among calls[0, end); 0 if there is none.
int last_number_before(const std::vector<traced_call> &calls, size_t end, const std::string &syscall);

// Runs argv with the stopping shim preloaded, stopped before the call that
// `stop_before` names ("pwrite 1", "extent 3"); makes `change` there, as
// another process would, and lets it go on, with `signo` (when not 0)
// sent to it first.  *stopped tells whether the stop came at all.
run_result run_stopped_before(const std::vector<std::string> &argv, run_options options,
                              const std::string &stop_before, const std::function<void()> &change,
                              bool *stopped, int signo = 0);
// The same, with the change given the stopped process's id (to lower its
// limits, say).
run_result run_stopped_before(const std::vector<std::string> &argv, run_options options,
                              const std::string &stop_before, const std::function<void(pid_t)> &change,
                              bool *stopped, int signo = 0);

// What another process does to a log file: one line written at its end.
extern const std::string appended_line;
void append_line(const std::string &path);

#endif
