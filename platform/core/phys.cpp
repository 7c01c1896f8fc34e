// Simulated physical memory: one region at a fixed address in every process of the instance,
// handed out in whole pages by a first-fit allocator whose table is shared too. Both live in
// shared memory ("/dev/shm/qov.<ns>.phys", ".phys-table"), whatever the runtime directory: a
// device's memory is not a disk file. A block's pages are given backing store when it is handed
// out, so that memory the file system cannot hold is an allocation failure, not a bus error. Each block records
// the process that holds it (none for the device's own memory); what a process held goes back
// once it has ended, before any allocation is tried and whenever the use is asked.
#include "host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace qovhost {

namespace {

// Hands out blocks of whole pages from a shared region and records them in a shared table. phys()
// maps both on first use, and code that reads or changes the table holds a Guard. The region is
// mapped at kPhysBase, so a 32-bit physical address is also a valid pointer value in each process
// that mapped it. phys_ptr and in_phys compare with the bounds of the region only; they neither
// lock nor look whether the range is allocated.
constexpr size_t kPage = 4096;
constexpr size_t kMaxBlocks = 8192;

struct Block {
    uint32_t first; // page index
    uint32_t pages;
    ProcId owner;   // holding process; pid 0 for memory of the device itself
};

struct PhysTable {
    pthread_mutex_t lock;
    uint32_t count;        // blocks in use, sorted by first page
    uint32_t used_pages;
    Block blocks[kMaxBlocks];
};

void init_table(void *base, size_t)
{
    // The other bytes of a new table are zero, which already means no blocks and no used pages.
    init_shared_mutex(&static_cast<PhysTable *>(base)->lock);
}

struct Phys {
    PhysTable *table = nullptr;
    char *mem = nullptr;
};

// Both mappings, or none while either is missing; a mapping that failed (its file system was
// full, say) is tried again at the next use.
Phys &phys()
{
    static Phys p, none;
    static std::atomic<bool> ready{false};
    static std::mutex lock;
    static PhysTable *table = nullptr;
    static char *mem = nullptr;
    static bool said = false;
    if (ready.load(std::memory_order_acquire))
        return p;
    std::lock_guard<std::mutex> g(lock);
    if (ready.load(std::memory_order_relaxed))
        return p;
    if (!table)
        table = static_cast<PhysTable *>(map_memory_segment("phys-table", sizeof(PhysTable), 0, init_table));
    if (!mem)
        mem = static_cast<char *>(map_memory_segment("phys", kPhysSize, kPhysBase, nullptr, 0));
    if (!table || !mem) {
        if (!said)
            fprintf(stderr, "qov: simulated physical memory is not available\n");
        said = true;
        return none;
    }
    p.table = table;
    p.mem = mem;
    ready.store(true, std::memory_order_release);
    return p;
}

struct Guard {
    PhysTable *t;
    explicit Guard(PhysTable *t) : t(t) { lock_shared_mutex(&t->lock); }
    ~Guard() { pthread_mutex_unlock(&t->lock); }
};

// Lock held. Drops the blocks of processes that have ended; returns the pages dropped.
uint32_t reclaim_locked(PhysTable *t)
{
    // A few processes hold many blocks: each owner is looked up once.
    struct Seen {
        ProcId id;
        bool alive;
    };
    Seen seen[16];
    int nseen = 0;
    auto alive = [&](const ProcId &p) {
        for (int k = 0; k < nseen; k++)
            if (seen[k].id == p)
                return seen[k].alive;
        bool a = proc_alive(p);
        if (nseen < 16)
            seen[nseen++] = Seen{p, a};
        return a;
    };
    uint32_t kept = 0, dropped = 0;
    for (uint32_t i = 0; i < t->count; i++) {
        const Block &b = t->blocks[i];
        if (b.owner.pid != 0 && !alive(b.owner)) {
            dropped += b.pages;
            continue;
        }
        t->blocks[kept++] = b;
    }
    t->count = kept;
    t->used_pages -= dropped;
    return dropped;
}

// The binary search relies on the order by first page. Only the start of a block matches; a page
// in its middle gives -1.
int find_block(PhysTable *t, uint32_t first)
{
    auto *end = t->blocks + t->count;
    auto *it = std::lower_bound(t->blocks, end, first, [](const Block &b, uint32_t f) { return b.first < f; });
    return (it != end && it->first == first) ? static_cast<int>(it - t->blocks) : -1;
}

} // namespace

uint32_t phys_alloc(size_t size, PhysOwner owner)
{
    Phys &p = phys();
    if (!p.table || size == 0 || size > kPhysSize)
        return 0;
    if (fault_take("phys", Fault::NoMemory))
        return 0;
    auto pages = static_cast<uint32_t>((size + kPage - 1) / kPage);
    const auto total = static_cast<uint32_t>(kPhysSize / kPage);
    const ProcId holder = owner == PhysOwner::Device ? ProcId{0, 0} : proc_self();
    Guard g(p.table);
    PhysTable *t = p.table;
    reclaim_locked(t);
    if (t->count == kMaxBlocks)
        return 0;
    uint32_t at = 0;
    uint32_t idx = 0;
    for (; idx < t->count; idx++) {
        if (t->blocks[idx].first - at >= pages)
            break;
        at = t->blocks[idx].first + t->blocks[idx].pages;
    }
    if (idx == t->count && total - at < pages)
        return 0;
    if (!reserve_pages(p.mem + static_cast<size_t>(at) * kPage, static_cast<size_t>(pages) * kPage)) {
        fprintf(stderr, "qov: device memory: cannot back %zu bytes: %s\n", static_cast<size_t>(pages) * kPage,
                reserve_error(errno));
        return 0;
    }
    std::copy_backward(t->blocks + idx, t->blocks + t->count, t->blocks + t->count + 1);
    t->blocks[idx] = Block{at, pages, holder};
    t->count++;
    t->used_pages += pages;
    return static_cast<uint32_t>(kPhysBase + static_cast<size_t>(at) * kPage);
}

bool phys_free(uint32_t addr)
{
    Phys &p = phys();
    // A misaligned address must be refused here, or the division below would round it down to the
    // start of a block.
    if (!p.table || addr < kPhysBase || addr >= kPhysBase + kPhysSize || (addr - kPhysBase) % kPage)
        return false;
    Guard g(p.table);
    PhysTable *t = p.table;
    int i = find_block(t, static_cast<uint32_t>((addr - kPhysBase) / kPage));
    if (i < 0)
        return false;
    t->used_pages -= t->blocks[i].pages;
    std::copy(t->blocks + i + 1, t->blocks + t->count, t->blocks + i);
    t->count--;
    return true;
}

size_t phys_size(uint32_t addr)
{
    Phys &p = phys();
    if (!p.table || addr < kPhysBase || addr >= kPhysBase + kPhysSize || (addr - kPhysBase) % kPage)
        return 0;
    Guard g(p.table);
    int i = find_block(p.table, static_cast<uint32_t>((addr - kPhysBase) / kPage));
    return i < 0 ? 0 : static_cast<size_t>(p.table->blocks[i].pages) * kPage;
}

void *phys_ptr(uint32_t addr, size_t len)
{
    // len is compared first so that kPhysSize - len cannot wrap, and subtracting avoids an
    // overflow of addr + len.
    if (!phys().mem || addr < kPhysBase || len > kPhysSize || addr - kPhysBase > kPhysSize - len)
        return nullptr;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}

bool in_phys(const void *ptr, size_t len)
{
    auto a = reinterpret_cast<uintptr_t>(ptr);
    return phys().mem && a >= kPhysBase && len <= kPhysSize && a - kPhysBase <= kPhysSize - len;
}

size_t phys_reclaim()
{
    Phys &p = phys();
    if (!p.table)
        return 0;
    Guard g(p.table);
    return static_cast<size_t>(reclaim_locked(p.table)) * kPage;
}

size_t phys_used()
{
    Phys &p = phys();
    if (!p.table)
        return 0;
    Guard g(p.table);
    reclaim_locked(p.table);
    return static_cast<size_t>(p.table->used_pages) * kPage;
}

} // namespace qovhost
