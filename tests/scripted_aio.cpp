// A scripted I/O layer for the fanout engine, linked only into the
// test-only fanout_scripted.  Requests complete when the script says so, and
// the transfer itself happens at completion time, so any buffer region or
// control block the engine touches while its request is outstanding is
// caught.  The script comes from FANOUT_SCRIPT, a list of items separated by
// ';':
//   order=A,B/C/...   at the k-th wait, complete the listed wait-list entries
//                     of group k (after the groups run out: all listed)
//   seed=S            at every wait, complete a random non-empty subset
//   shortwrite        writes move a random part of what they were asked for
//   shortread         reads move a random part of what they were asked for
//   zerowrite=K       the K-th write completes having moved nothing
//   interrupted=K     the K-th request to complete, read or write, ends
//                     with EINTR having moved nothing
//   shrink=T          cut the source to T bytes before the first completion
//   failread=K, failwrite=K, failsuspend=K
//                     the K-th such call fails (EAGAIN, EAGAIN, EINTR)
// A broken rule is reported on standard error and ends the run with
// status 99.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aio_layer.h"

namespace {

enum { VIOLATION_STATUS = 99 };

struct request {
    struct aiocb *cb;
    struct aiocb submitted;   // the block as it was handed over
    bool is_write;
    bool done;
    int error;
    ssize_t result;
    std::string data;         // a write's region as it was handed over
};

std::vector<request> requests;
std::vector<std::vector<int>> order;
size_t waits_done;
bool random_order;
std::mt19937 random_gen;
bool short_writes;
bool short_reads;
int zero_write_at;
int writes_completed;
int interrupted_at;
int requests_completed;
long shrink_to = -1;
int fail_read_at, fail_write_at, fail_suspend_at;
int reads_seen, writes_seen, suspends_seen;

[[noreturn]] void violation(const char *what)
{
    fprintf(stderr, "scripted aio: %s\n", what);
    _exit(VIOLATION_STATUS);
}

void parse_script()
{
    const char *text = getenv("FANOUT_SCRIPT");
    std::istringstream items(text != nullptr ? text : "");
    std::string item;
    while (std::getline(items, item, ';')) {
        std::string key = item.substr(0, item.find('='));
        std::string value = item.find('=') == std::string::npos ? "" : item.substr(key.size() + 1);
        if (key == "order") {
            std::istringstream groups(value);
            std::string group;
            while (std::getline(groups, group, '/')) {
                order.emplace_back();
                std::istringstream entries(group);
                std::string entry;
                while (std::getline(entries, entry, ','))
                    order.back().push_back(std::stoi(entry));
            }
        } else if (key == "seed") {
            random_order = true;
            random_gen.seed(static_cast<unsigned>(std::stoul(value)));
        } else if (key == "shortwrite") {
            short_writes = true;
        } else if (key == "shortread") {
            short_reads = true;
        } else if (key == "zerowrite") {
            zero_write_at = std::stoi(value);
        } else if (key == "interrupted") {
            interrupted_at = std::stoi(value);
        } else if (key == "shrink") {
            shrink_to = std::stol(value);
        } else if (key == "failread") {
            fail_read_at = std::stoi(value);
        } else if (key == "failwrite") {
            fail_write_at = std::stoi(value);
        } else if (key == "failsuspend") {
            fail_suspend_at = std::stoi(value);
        } else if (!key.empty()) {
            violation("unknown script item");
        }
    }
}

request *find(const struct aiocb *cb)
{
    for (request &r : requests)
        if (r.cb == cb)
            return &r;
    return nullptr;
}

const char *region(const struct aiocb *cb)
{
    return static_cast<const char *>(const_cast<const void *>(cb->aio_buf));
}

bool overlaps(const struct aiocb *a, const struct aiocb *b)
{
    const char *a0 = region(a), *b0 = region(b);
    return a0 < b0 + b->aio_nbytes && b0 < a0 + a->aio_nbytes;
}

// Every outstanding request must still have the block, and every
// outstanding write the bytes, that it was submitted with.
void check_outstanding()
{
    for (const request &r : requests) {
        if (r.done)
            continue;
        // Byte for byte, padding included: the snapshot is a copy of the
        // very block, so any difference is a write by the engine.
        if (memcmp(r.cb, &r.submitted, sizeof r.submitted) != 0) // NOLINT(bugprone-suspicious-memory-comparison)
            violation("control block changed while its request is outstanding");
        if (r.is_write && r.data.compare(0, std::string::npos, region(r.cb), r.cb->aio_nbytes) != 0)
            violation("buffer region changed under an outstanding write");
    }
}

int submit(struct aiocb *cb, bool is_write)
{
    check_outstanding();
    if (find(cb) != nullptr)
        violation("control block submitted again before its result was taken");
    if (cb->aio_sigevent.sigev_notify != SIGEV_NONE || cb->aio_lio_opcode != 0 || cb->aio_reqprio != 0)
        violation("control block field set that the engine must leave alone");
    for (const request &r : requests)
        if (!r.done && overlaps(cb, r.cb) && (is_write ? !r.is_write : true))
            violation("buffer region handed out twice");
    request r{cb, *cb, is_write, false, 0, 0, {}};
    if (is_write)
        r.data.assign(region(cb), cb->aio_nbytes);
    requests.push_back(r);
    return 0;
}

void complete(request &r)
{
    if (shrink_to >= 0) {
        std::string path = "/proc/self/fd/" + std::to_string(r.cb->aio_fildes);
        for (const request &other : requests)
            if (!other.is_write)
                path = "/proc/self/fd/" + std::to_string(other.cb->aio_fildes);
        if (truncate(path.c_str(), shrink_to) != 0)
            violation("cannot shrink the source");
        shrink_to = -1;
    }
    char *buf = const_cast<char *>(region(r.cb));
    size_t count = r.cb->aio_nbytes;
    if ((r.is_write ? short_writes : short_reads) && count > 1)
        count = 1 + random_gen() % count;
    if (++requests_completed == interrupted_at) {
        r.result = -1;
        errno = EINTR;
    } else if (r.is_write && ++writes_completed == zero_write_at)
        r.result = 0;
    else if (r.is_write)
        r.result = pwrite(r.cb->aio_fildes, buf, count, r.cb->aio_offset);
    else
        r.result = pread(r.cb->aio_fildes, buf, count, r.cb->aio_offset);
    r.error = r.result < 0 ? errno : 0;
    r.done = true;
    check_outstanding();
}

} // namespace

void init_aio_layer(int)
{
    parse_script();
}

void done_aio_layer()
{
    if (!requests.empty())
        violation("requests left whose results were never taken");
}

int aio_layer_read(struct aiocb *cb)
{
    if (++reads_seen == fail_read_at) {
        errno = EAGAIN;
        return -1;
    }
    return submit(cb, false);
}

int aio_layer_write(struct aiocb *cb)
{
    if (++writes_seen == fail_write_at) {
        errno = EAGAIN;
        return -1;
    }
    return submit(cb, true);
}

int aio_layer_error(const struct aiocb *cb)
{
    check_outstanding();
    request *r = find(cb);
    if (r == nullptr)
        violation("aio_error on a block with no request");
    return r->done ? r->error : EINPROGRESS;
}

ssize_t aio_layer_return(struct aiocb *cb)
{
    request *r = find(cb);
    if (r == nullptr || !r->done)
        violation("aio_return on a request that has not completed");
    ssize_t result = r->result;
    requests.erase(requests.begin() + (r - requests.data()));
    return result;
}

int aio_layer_suspend(const struct aiocb *const list[], int n)
{
    check_outstanding();
    if (++suspends_seen == fail_suspend_at) {
        errno = EINTR;
        return -1;
    }
    std::vector<int> pending;
    for (int i = 0; i < n; ++i) {
        if (list[i] == nullptr)
            continue;
        request *r = find(list[i]);
        if (r == nullptr)
            violation("wait list names a block with no request");
        if (r->done)
            return 0;
        pending.push_back(i);
    }
    for (const request &r : requests) {
        bool listed = false;
        for (int i : pending)
            listed = listed || list[i] == r.cb;
        if (!r.done && !listed)
            violation("outstanding request missing from the wait list");
    }
    if (pending.empty())
        return 0;

    std::vector<int> chosen;
    if (waits_done < order.size()) {
        chosen = order[waits_done];
    } else if (random_order) {
        for (int i : pending)
            if (random_gen() % 3 == 0)
                chosen.push_back(i);
        if (chosen.empty())
            chosen.push_back(pending[random_gen() % pending.size()]);
    } else {
        chosen = pending;
    }
    ++waits_done;
    for (int i : chosen) {
        if (i < 0 || i >= n || list[i] == nullptr)
            violation("script completes an entry that holds no request");
        complete(*find(list[i]));
    }
    return 0;
}
