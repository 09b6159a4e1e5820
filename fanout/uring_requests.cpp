// The request table of the io_uring layer (see uring_requests.h).
#include "uring_requests.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

size_t hash(const request_table *table, const struct aiocb *cb)
{
    auto key = reinterpret_cast<uintptr_t>(cb);
    // The product's low bits depend only on the address's low bits, so higher ones pick the slot.
    return static_cast<size_t>((key >> 3) * UINT64_C(0x9E3779B97F4A7C15) >> 17) & table->mask;
}

} // namespace

size_t power_of_two_above(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

bool init_requests(request_table *table, size_t requests)
{
    // With at most `requests` entries held, half the slots or more stay free, which is what ends a
    // probe for an absent block: 100 requests give 256 slots, mask 255.
    table->mask = power_of_two_above(2 * requests) - 1;
    table->slots = static_cast<request_state *>(calloc(table->mask + 1, sizeof *table->slots));
    return table->slots != nullptr;
}

void done_requests(request_table *table)
{
    free(table->slots);
    table->slots = nullptr;
}

request_state *find_request(const request_table *table, const struct aiocb *cb)
{
    for (size_t i = hash(table, cb);; i = (i + 1) & table->mask) {
        if (table->slots[i].cb == cb)
            return &table->slots[i];
        if (table->slots[i].cb == nullptr)
            return nullptr;
    }
}

request_state *add_request(request_table *table, const struct aiocb *cb, bool is_write, unsigned batch)
{
    size_t i = hash(table, cb);
    // A block already in the table gets its own slot again, overwritten.
    while (table->slots[i].cb != nullptr && table->slots[i].cb != cb)
        i = (i + 1) & table->mask;
    table->slots[i] = {cb, EINPROGRESS, 0, batch, is_write};
    return &table->slots[i];
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void remove_request(request_table *table, request_state *gone)
{
    // Entries after the hole may move, so pointers from earlier lookups can go stale.
    request_state *slots = table->slots;
    size_t mask = table->mask;
    size_t hole = static_cast<size_t>(gone - slots);
    slots[hole].cb = nullptr;
    for (size_t i = (hole + 1) & mask; slots[i].cb != nullptr; i = (i + 1) & mask) {
        size_t home = hash(table, slots[i].cb);
        // Moves an entry unless its home lies past the hole, where probes would miss it: with the
        // hole at 5, an entry at 6 moves if its home is 5 (1 >= 1) and stays if it is 6 (0 < 1).
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots[hole] = slots[i];
            slots[i].cb = nullptr;
            hole = i;
        }
    }
}

void set_result(request_state *state, ssize_t result)
{
    // A result of -5 is kept as error 5, result -1.
    state->error = result < 0 ? static_cast<int>(-result) : 0;
    state->result = result < 0 ? -1 : result;
}
