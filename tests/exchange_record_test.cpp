// A kept file is acted on only for the pair it was made for, as that pair
// was left: a file under a kept file's name that the run's user did not
// make, that others may read, or that has no record of the pair; a longer
// file changed since; a kept file for a file that took a freed inode
// number; a kept file of another pair beside one of the files.  Each next
// run, of either program, refuses with one line, changing no file; the
// kept file of an interrupted run is then still there to finish from.
#include "exchange_fixture.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <functional>
#include <map>

namespace {

// The kept file beside b for its pair with the file now at `longer`.
std::string kept_beside_b(const temp_dir &dir, const std::string &longer)
{
    return "b.exchange-original-" + std::to_string(inode_of(dir / longer));
}

// The files of the directory and what each holds.
std::map<std::string, std::string> contents(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(dir))
        files[name] = read_file(dir + "/" + name);
    return files;
}

const std::string not_finishable = " is left from an exchange that did not finish, and this run cannot finish it; "
                                   "nothing was changed\n";
const std::string other_pair = " with another file that did not finish: run that exchange again first; "
                               "nothing was changed\n";

// The run after the case's set-up, and the line it must print.
struct next_run {
    std::vector<std::string> argv;
    std::string err;
};

struct record_case {
    const char *name;
    bool needs_root;
    // Makes a (3,000,000 bytes) and b (1000 bytes) into the case.
    std::function<next_run(const temp_dir &dir, const run_options &options)> set_up;
};

// exchange a b killed while b is taking a's content (before the commit),
// or just before the kept file is removed (after it).
void kill_exchange(const run_options &options, bool committed)
{
    run_result r = committed ? run_with_injection({EXCHANGE_BIN, "a", "b"}, "unlink", "signal=KILL", "1", options)
                             : run_with_injection({EXCHANGE_BIN, "a", "b"}, "copy_file_range", "signal=KILL", "3",
                                                  options);
    if (r.status != 128 + SIGKILL)
        ADD_FAILURE() << "exchange a b was not killed: " << r.status << " " << r.err;
}

next_run planted(const temp_dir &dir, mode_t mode, bool other_owner)
{
    std::string name = kept_beside_b(dir, "a");
    write_file(dir / name, random_bytes(1000, 823));
    chmod((dir / name).c_str(), mode);
    if (other_owner && chown((dir / name).c_str(), 65534, 65534) != 0)
        ADD_FAILURE() << "cannot give " << name << " away";
    return {{EXCHANGE_BIN, "a", "b"}, "ERROR: " + name + not_finishable};
}

// Killed (before the commit or after it), then a line appended to the
// file `edited`: the next run, `program` a b, cannot finish.
next_run edited_since(const temp_dir &dir, const run_options &options, bool committed, const std::string &edited,
                      const char *program)
{
    kill_exchange(options, committed);
    write_file(dir / edited, read_file(dir / edited) + "an edit\n");
    return {{program, "a", "b"}, "ERROR: " + kept_beside_b(dir, "a") + not_finishable};
}

// Killed, then b about to be exchanged with a third file c (the next run's
// arguments): refused for the kept file of b's pair with a.
next_run shared_with_c(const temp_dir &dir, const run_options &options, bool committed,
                       const std::vector<std::string> &argv)
{
    kill_exchange(options, committed);
    write_file(dir / "c", random_bytes(2 * MiB, 824));
    return {argv, "ERROR: " + kept_beside_b(dir, "a") + " is left from an exchange of b" + other_pair};
}

const record_case record_cases[] = {
    {"planted_readable_by_others", false,
     [](const temp_dir &dir, const run_options &) { return planted(dir, 0644, false); }},
    {"planted_of_another_user", true,
     [](const temp_dir &dir, const run_options &) { return planted(dir, 0600, true); }},
    // The user's own file under the name, with no record of the pair on it:
    // taken for a kept file, it would be poured into b.
    {"planted_without_a_record", false,
     [](const temp_dir &dir, const run_options &) { return planted(dir, 0600, false); }},
    // Killed before the commit, then a line appended to a: its length is no
    // longer the one recorded.
    {"longer_file_changed_since", false,
     [](const temp_dir &dir, const run_options &options) {
         return edited_since(dir, options, false, "a", EXCHANGE_BIN);
     }},
    // Killed at the last step, the files exchanged, then a line appended to
    // either: completing again from the kept file would undo the edit.
    {"longer_file_edited_after_the_last_step", false,
     [](const temp_dir &dir, const run_options &options) {
         return edited_since(dir, options, true, "a", EXCHANGE_BIN);
     }},
    {"shorter_file_edited_after_the_commit", false,
     [](const temp_dir &dir, const run_options &options) {
         return edited_since(dir, options, true, "b", EXCHANGE_BLOCKING_BIN);
     }},
    // Killed after the commit; a removed and c made, which took a's inode
    // number (made so by renaming the kept file to c's): completing from it
    // would pour b's former content into c.
    {"inode_number_taken_again", false,
     [](const temp_dir &dir, const run_options &options) {
         kill_exchange(options, true);
         std::string kept = kept_beside_b(dir, "a");
         unlink((dir / "a").c_str());
         write_file(dir / "c", "c: my only copy\n");
         std::string now = kept_beside_b(dir, "c");
         rename((dir / kept).c_str(), (dir / now).c_str());
         return next_run{{EXCHANGE_BIN, "b", "c"}, "ERROR: " + now + not_finishable};
     }},
    // Killed before the commit, then its record made to name a window past
    // the shorter file's end: refused, not followed.
    {"record_of_a_window_past_the_end", false,
     [](const temp_dir &dir, const run_options &options) {
         kill_exchange(options, false);
         std::string kept = kept_beside_b(dir, "a");
         std::string path = dir / kept;
         char text[256];
         ssize_t length = getxattr(path.c_str(), "user.exchange-record", text, sizeof text);
         if (length <= 0)
             ADD_FAILURE() << kept << " has no record";
         std::string record(text, static_cast<size_t>(std::max<ssize_t>(length, 0)));
         size_t size_word = record.rfind(' ');
         size_t window_word = record.rfind(' ', size_word - 1);
         record = record.substr(0, window_word) + " 5 1048576";
         if (setxattr(path.c_str(), "user.exchange-record", record.data(), record.size(), 0) != 0)
             ADD_FAILURE() << "cannot change the record of " << kept;
         return next_run{{EXCHANGE_BIN, "a", "b"}, "ERROR: " + kept + not_finishable};
     }},
    // Killed before the commit, then b exchanged with a third file: the next
    // run of a and b would put b's former content over what b then holds.
    {"another_pair_shares_b_exchange", false,
     [](const temp_dir &dir, const run_options &options) {
         return shared_with_c(dir, options, false, {EXCHANGE_BIN, "b", "c"});
     }},
    {"another_pair_shares_b_exchange_blocking", false,
     [](const temp_dir &dir, const run_options &options) {
         return shared_with_c(dir, options, false, {EXCHANGE_BLOCKING_BIN, "c", "b"});
     }},
    {"another_pair_shares_b_after_the_commit", false,
     [](const temp_dir &dir, const run_options &options) {
         return shared_with_c(dir, options, true, {EXCHANGE_BIN, "b", "c"});
     }},
};

class exchange_kept_file_record : public exchange_fixture, public ::testing::TestWithParam<record_case> {};

TEST_P(exchange_kept_file_record, refuses_what_it_cannot_trust)
{
    const record_case &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    write_file(dir / "a", random_bytes(3000000, 821));
    write_file(dir / "b", random_bytes(1000, 822));
    run_options options;
    options.cwd = dir.path();
    next_run next = c.set_up(dir, options);
    auto before = contents(dir.path());
    run_result r = run(next.argv, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, next.err);
    EXPECT_TRUE(contents(dir.path()) == before) << "a file changed, or was made or removed";
}

void PrintTo(const record_case &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, exchange_kept_file_record, ::testing::ValuesIn(record_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What a refused run leaves can still be finished: the pair killed before
// the commit, b exchanged with c refused, then a and b put back, and c's
// content whole where it was.
TEST(exchange_kept_file_record_then, the_interrupted_pair_is_put_back_and_c_kept)
{
    temp_dir dir;
    std::string a = random_bytes(3000000, 831), b = random_bytes(MiB, 832), c = random_bytes(2 * MiB, 833);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    write_file(dir / "c", c);
    run_options options;
    options.cwd = dir.path();
    kill_exchange(options, false);
    std::string kept = kept_beside_b(dir, "a");
    EXPECT_EQ(run({EXCHANGE_BIN, "b", "c"}, options).status, 1);
    EXPECT_EQ(run({EXCHANGE_BLOCKING_BIN, "b", "c"}, options).status, 1);
    run_result r = run({EXCHANGE_BIN, "a", "b"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: an exchange of b and a did not finish; b was put back from " + kept +
                         ", so both are as they were\n");
    EXPECT_TRUE(read_file(dir / "a") == a) << "a not as it was";
    EXPECT_TRUE(read_file(dir / "b") == b) << "b not as it was";
    EXPECT_TRUE(read_file(dir / "c") == c) << "c lost";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

// A name as long as a name may be: its kept file is named too (the name
// cut short to take the suffix), a kill is finished from it, and the
// exchange completes.
TEST(exchange_long_name, is_exchanged_through_its_kept_file)
{
    temp_dir dir;
    const std::string long_name(NAME_MAX, 'n');
    std::string a = random_bytes(3000000, 841), n = random_bytes(1000, 842);
    write_file(dir / "a", a);
    write_file(dir / long_name, n);
    run_options options;
    options.cwd = dir.path();
    run_result killed =
        run_with_injection({EXCHANGE_BIN, "a", long_name}, "copy_file_range", "signal=KILL", "3", options);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    std::vector<std::string> names = list_dir(dir.path());
    ASSERT_EQ(names.size(), 3U) << "no kept file beside the long name";
    run_result r = run({EXCHANGE_BIN, "a", long_name}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" was put back from "), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir / "a") == a && read_file(dir / long_name) == n) << "not put back";
    r = run({EXCHANGE_BIN, "a", long_name}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / "a") == n && read_file(dir / long_name) == a) << "not exchanged";
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", long_name}));
}

} // namespace
