// Fault injection shared by every process of the instance.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace qovhost {

namespace {

// The faults sit in a fixed table in a shared segment, so one process can arm a fault that another
// consumes. fault_set fills a free slot; fault_take compares a check with the slots in order and
// uses up skips and firings, and a slot whose last firing is spent becomes free again. The table's
// mutex guards the slots, while the armed count lets checks return early when nothing is set.
constexpr int kMaxFaults = 64;

struct FaultEntry {
    char dev[32];
    int32_t kind;     // 0 = free slot
    uint32_t pad;
    uint64_t req;
    int32_t count;    // firings left; -1 for ever
    int32_t skip;     // matching checks to let pass first
    int32_t err;
};

struct FaultTable {
    pthread_mutex_t lock;
    int32_t armed;    // quick check without the lock
    FaultEntry e[kMaxFaults];
};

void init_table(void *base, size_t) { init_shared_mutex(&static_cast<FaultTable *>(base)->lock); }

// A failed mapping stays null for the life of the process; fault_set and fault_take then return
// false.
FaultTable *table()
{
    static FaultTable *t = static_cast<FaultTable *>(map_segment("faults", sizeof(FaultTable), 0, init_table));
    return t;
}

struct Guard {
    FaultTable *t;
    explicit Guard(FaultTable *t) : t(t) { lock_shared_mutex(&t->lock); }
    ~Guard() { pthread_mutex_unlock(&t->lock); }
};

int default_errno(Fault kind)
{
    switch (kind) {
    case Fault::Open: return ENODEV;
    case Fault::NoMemory: return ENOMEM;
    case Fault::Busy: return EBUSY;
    case Fault::TryAgain: return EAGAIN;
    case Fault::Timeout: return ETIMEDOUT;
    default: return EIO;
    }
}

} // namespace

bool fault_set(std::string_view dev, Fault kind, unsigned long req, int32_t count, int32_t skip, int32_t err)
{
    FaultTable *t = table();
    // A name of at most 31 bytes leaves room for the terminator that the comparison in fault_take
    // relies on.
    if (!t || dev.empty() || dev.size() >= sizeof(FaultEntry::dev))
        return false;
    Guard g(t);
    for (auto &e : t->e) {
        if (e.kind != 0)
            continue;
        memcpy(e.dev, dev.data(), dev.size());
        e.dev[dev.size()] = 0;
        e.kind = static_cast<int32_t>(kind);
        e.req = req;
        e.count = count;
        e.skip = skip;
        e.err = err ? err : default_errno(kind);
        __atomic_add_fetch(&t->armed, 1, __ATOMIC_RELEASE);
        return true;
    }
    return false;
}

void fault_clear()
{
    FaultTable *t = table();
    if (!t)
        return;
    Guard g(t);
    memset(t->e, 0, sizeof t->e);
    __atomic_store_n(&t->armed, 0, __ATOMIC_RELEASE);
}

bool fault_take(std::string_view dev, Fault kind, unsigned long req, int32_t *err)
{
    // Has to come before the armed check, or the first call would miss faults given in the
    // environment.
    fault_load_env();
    FaultTable *t = table();
    if (!t || __atomic_load_n(&t->armed, __ATOMIC_ACQUIRE) == 0)
        return false;
    Guard g(t);
    for (auto &e : t->e) {
        if (e.kind != static_cast<int32_t>(kind))
            continue;
        if (strcmp(e.dev, "*") != 0 && dev != e.dev)
            continue;
        if (e.req != 0 && e.req != req)
            continue;
        // With skip 1 and count 2, the first matching check passes and the next two fire. A
        // skipped entry doesn't end the search, so a later slot may still fire on the same check.
        if (e.skip > 0) {
            e.skip--;
            continue;
        }
        if (err)
            *err = e.err;
        // A count of -1 is never lowered, so its slot stays taken until fault_clear.
        if (e.count > 0 && --e.count == 0) {
            e.kind = 0;
            t->armed--;
        }
        return true;
    }
    return false;
}

void fault_load_env()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char *env = getenv("QOV_FAULTS");
        if (!env || !*env)
            return;
        static const struct { const char *name; Fault kind; } kinds[] = {
            {"open", Fault::Open}, {"request", Fault::Request}, {"nomem", Fault::NoMemory},
            {"busy", Fault::Busy}, {"again", Fault::TryAgain}, {"underrun", Fault::Underrun},
            {"timeout", Fault::Timeout}, {"vpu", Fault::VpuError}};
        std::string all(env);
        size_t pos = 0;
        // The last item leaves pos one past the size, which ends the loop.
        while (pos <= all.size()) {
            size_t end = all.find(',', pos);
            if (end == std::string::npos)
                end = all.size();
            std::string item = all.substr(pos, end - pos);
            pos = end + 1;
            if (item.empty())
                continue;
            char dev[32] = {}, kind[16] = {};
            unsigned long req = 0;
            int count = 1, skip = 0;
            // Device and kind are required; later fields keep their defaults when left out. %li
            // also reads 0x-prefixed hex, so "mxc_ipua:request:0x10" arms request 16 for one
            // firing with no skip.
            if (sscanf(item.c_str(), "%31[^:]:%15[^:]:%li:%d:%d", dev, kind, &req, &count, &skip) < 2) {
                fprintf(stderr, "qov: QOV_FAULTS: cannot read \"%s\"\n", item.c_str());
                continue;
            }
            bool known = false;
            for (auto &k : kinds)
                if (strcmp(k.name, kind) == 0) {
                    fault_set(dev, k.kind, req, count, skip);
                    known = true;
                }
            if (!known)
                fprintf(stderr, "qov: QOV_FAULTS: unknown fault kind \"%s\"\n", kind);
        }
    });
}

} // namespace qovhost
