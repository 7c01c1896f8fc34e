// Named semaphores of the device instance ("/nsem/vss_lock"), kept in a shared table with a
// record of which process holds how much, so that a process that ends while it holds one
// does not wedge the others: what it held goes back, as if it had posted.
//
// A semaphore's value is its base minus what the processes hold. Taking one raises the taker's
// hold; posting lowers the poster's hold, or raises the base when the poster holds nothing (a
// signal from one process to another). Each change is a single store under a robust mutex, so
// a process killed anywhere leaves the table consistent. Waiters sleep on a futex and look
// every 100 ms for holders that have ended.
//
// The C library's named semaphore of the mapped name is still created, opened and unlinked
// alongside: it carries the name's existence and permissions (and the initial value of one
// left without a record); its own value is never used.
#include "host.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qovhost {

namespace {

constexpr int kSems = 128;
constexpr int kHolders = 64;
constexpr size_t kNameLen = 256;
constexpr int64_t kLookNs = 100 * 1000000LL;

struct Holder {
    ProcId proc;      // pid 0: free entry
    uint32_t held;    // taken and not posted
    uint32_t opens;   // handles open
};

struct Sem {
    uint32_t used;
    uint32_t linked;  // the name refers to this record
    char name[kNameLen];
    uint32_t base;
    uint32_t seq;     // bumped whenever the value may have risen
    uint32_t waiters;
    Holder holders[kHolders];
};

struct Table {
    pthread_mutex_t lock;
    Sem sems[kSems];
};

void init_table(void *base, size_t) { init_shared_mutex(&static_cast<Table *>(base)->lock); }

std::atomic<Table *> g_table{nullptr};

Table *table()
{
    static std::once_flag once;
    std::call_once(once, [] { g_table.store(static_cast<Table *>(map_segment("nsem", sizeof(Table), 0, init_table))); });
    return g_table.load();
}

// The record behind a handle, nullptr when the handle is not one of ours.
Sem *ours(sem_t *s)
{
    Table *t = g_table.load();
    if (!t || !s)
        return nullptr;
    auto a = reinterpret_cast<uintptr_t>(s), lo = reinterpret_cast<uintptr_t>(t->sems);
    if (a < lo || a >= lo + sizeof t->sems || (a - lo) % sizeof(Sem) != 0)
        return nullptr;
    return reinterpret_cast<Sem *>(s);
}

struct Guard {
    Table *t;
    explicit Guard(Table *t) : t(t) { lock_shared_mutex(&t->lock); }
    ~Guard() { pthread_mutex_unlock(&t->lock); }
};

// Lock held. Frees the entries of processes that have ended (only those that hold something
// unless ALL); true when a hold went back.
bool drop_ended(Sem &s, bool all)
{
    bool back = false;
    for (Holder &h : s.holders) {
        if (h.proc.pid == 0 || (!all && h.held == 0) || proc_alive(h.proc))
            continue;
        back = back || h.held != 0;
        h.held = 0; // this store gives the hold back
        h.opens = 0;
        h.proc = ProcId{0, 0};
    }
    return back;
}

uint32_t value(const Sem &s)
{
    uint64_t held = 0;
    for (const Holder &h : s.holders)
        held += h.held;
    return held >= s.base ? 0 : static_cast<uint32_t>(s.base - held);
}

// Lock held. The caller's entry, made when missing; nullptr when every entry is taken.
Holder *self_entry(Sem &s)
{
    const ProcId me = proc_self();
    Holder *free_entry = nullptr;
    for (Holder &h : s.holders) {
        if (h.proc == me)
            return &h;
        if (!free_entry && h.proc.pid == 0)
            free_entry = &h;
    }
    if (!free_entry) {
        drop_ended(s, true);
        for (Holder &h : s.holders)
            if (h.proc.pid == 0) {
                free_entry = &h;
                break;
            }
    }
    if (free_entry) {
        free_entry->held = 0;
        free_entry->opens = 0;
        free_entry->proc = me;
    }
    return free_entry;
}

void wake(Sem &s)
{
    __atomic_add_fetch(&s.seq, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&s.waiters, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &s.seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Lock held. An unlinked record that no living process has open or holds is freed.
void free_if_unused(Sem &s)
{
    if (!s.used || s.linked)
        return;
    drop_ended(s, true);
    for (const Holder &h : s.holders)
        if (h.proc.pid != 0 && (h.opens || h.held))
            return;
    s.used = 0;
}

using sem_open_fn = sem_t *(*)(const char *, int, ...);
using sem_close_fn = int (*)(sem_t *);
using sem_getvalue_fn = int (*)(sem_t *, int *);
using sem_unlink_fn = int (*)(const char *);

template <class F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int64_t ns_between(const timespec &from, const timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

} // namespace

} // namespace qovhost

using namespace qovhost;

// sem_open of the mapped name NAME (VALUE is used with O_CREAT only).
extern "C" sem_t *qov_nsem_open(const char *name, int oflag, mode_t mode, unsigned value)
{
    if (strlen(name) >= kNameLen) {
        errno = ENAMETOOLONG;
        return SEM_FAILED;
    }
    if (value > static_cast<unsigned>(SEM_VALUE_MAX)) {
        errno = EINVAL;
        return SEM_FAILED;
    }
    static auto real_open = real<sem_open_fn>("sem_open");
    static auto real_close = real<sem_close_fn>("sem_close");
    static auto real_getvalue = real<sem_getvalue_fn>("sem_getvalue");
    Table *t = table();
    if (!t) {
        errno = ENOMEM;
        return SEM_FAILED;
    }
    // The name (made anew, or one that exists) and its record, in one step for all processes.
    Guard g(t);
    bool created = false;
    sem_t *r = SEM_FAILED;
    if (oflag & O_CREAT) {
        r = real_open(name, oflag | O_EXCL, mode, value);
        created = r != SEM_FAILED;
        if (!created && errno == EEXIST && !(oflag & O_EXCL))
            r = real_open(name, oflag & ~O_CREAT);
    } else {
        r = real_open(name, oflag);
    }
    if (r == SEM_FAILED)
        return SEM_FAILED;
    int old_value = 0;
    if (!created && real_getvalue(r, &old_value) != 0)
        old_value = 0;
    real_close(r);

    Sem *s = nullptr;
    for (Sem &x : t->sems) {
        if (!x.used || !x.linked || strcmp(x.name, name) != 0)
            continue;
        if (created) {
            x.linked = 0; // a record left by a name that is gone; the new name gets its own
            free_if_unused(x);
        } else {
            s = &x;
        }
        break;
    }
    if (!s) {
        for (Sem &x : t->sems) {
            free_if_unused(x);
            if (!x.used) {
                s = &x;
                break;
            }
        }
        if (!s) {
            errno = ENFILE;
            return SEM_FAILED;
        }
        memset(s, 0, sizeof *s);
        memcpy(s->name, name, strlen(name) + 1);
        s->base = created ? value : static_cast<uint32_t>(old_value);
        s->linked = 1;
        s->used = 1;
    }
    Holder *h = self_entry(*s);
    if (!h) {
        errno = ENFILE;
        return SEM_FAILED;
    }
    h->opens++;
    return reinterpret_cast<sem_t *>(s);
}

extern "C" int qov_nsem_unlink(const char *name)
{
    static auto real_unlink = real<sem_unlink_fn>("sem_unlink");
    int r = real_unlink(name);
    int err = errno;
    if (Table *t = table()) {
        Guard g(t);
        for (Sem &x : t->sems)
            if (x.used && x.linked && strcmp(x.name, name) == 0) {
                x.linked = 0;
                free_if_unused(x);
            }
    }
    errno = err;
    return r;
}

// The calls below answer 1 when the handle is one of ours (result in *R), 0 otherwise.

extern "C" int qov_nsem_close(sem_t *handle, int *r)
{
    Sem *s = ours(handle);
    if (!s)
        return 0;
    Guard g(g_table.load());
    Holder *h = self_entry(*s);
    if (h && h->opens)
        h->opens--;
    free_if_unused(*s);
    *r = 0;
    return 1;
}

// Takes one unit; waits up to the absolute time DEADLINE of CLOCK (nullptr: for ever, and
// TRY: not at all). *R is 0 or -1 with errno (EAGAIN, ETIMEDOUT, EINTR, EINVAL).
extern "C" int qov_nsem_take(sem_t *handle, int try_only, clockid_t clock, const timespec *deadline, int *r)
{
    Sem *s = ours(handle);
    if (!s)
        return 0;
    if (deadline && (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L)) {
        errno = EINVAL;
        *r = -1;
        return 1;
    }
    Table *t = g_table.load();
    lock_shared_mutex(&t->lock);
    for (;;) {
        if (value(*s) == 0)
            drop_ended(*s, false);
        if (value(*s) > 0) {
            Holder *h = self_entry(*s);
            if (!h) {
                pthread_mutex_unlock(&t->lock);
                errno = EAGAIN;
                *r = -1;
                return 1;
            }
            h->held++;
            pthread_mutex_unlock(&t->lock);
            *r = 0;
            return 1;
        }
        if (try_only) {
            pthread_mutex_unlock(&t->lock);
            errno = EAGAIN;
            *r = -1;
            return 1;
        }
        int64_t wait_ns = kLookNs;
        if (deadline) {
            timespec now;
            clock_gettime(clock, &now);
            int64_t left = ns_between(now, *deadline);
            if (left <= 0) {
                pthread_mutex_unlock(&t->lock);
                errno = ETIMEDOUT;
                *r = -1;
                return 1;
            }
            wait_ns = left < wait_ns ? left : wait_ns;
        }
        uint32_t seq = __atomic_load_n(&s->seq, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&s->waiters, 1, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&t->lock);
        timespec rel{static_cast<time_t>(wait_ns / 1000000000LL), static_cast<long>(wait_ns % 1000000000LL)};
        long fr = syscall(SYS_futex, &s->seq, FUTEX_WAIT, seq, &rel, nullptr, 0);
        int ferr = errno;
        lock_shared_mutex(&t->lock);
        __atomic_sub_fetch(&s->waiters, 1, __ATOMIC_SEQ_CST);
        if (fr != 0 && ferr == EINTR) {
            pthread_mutex_unlock(&t->lock);
            errno = EINTR;
            *r = -1;
            return 1;
        }
    }
}

extern "C" int qov_nsem_post(sem_t *handle, int *r)
{
    Sem *s = ours(handle);
    if (!s)
        return 0;
    Guard g(g_table.load());
    Holder *h = self_entry(*s);
    if (h && h->held) {
        h->held--;
    } else if (value(*s) >= static_cast<uint32_t>(SEM_VALUE_MAX)) {
        errno = EOVERFLOW;
        *r = -1;
        return 1;
    } else {
        s->base++;
    }
    wake(*s);
    *r = 0;
    return 1;
}

extern "C" int qov_nsem_getvalue(sem_t *handle, int *out, int *r)
{
    Sem *s = ours(handle);
    if (!s)
        return 0;
    Guard g(g_table.load());
    drop_ended(*s, false);
    *out = static_cast<int>(value(*s));
    *r = 0;
    return 1;
}

// A named semaphore is not destroyed, only closed.
extern "C" int qov_nsem_destroy(sem_t *handle, int *r)
{
    if (!ours(handle))
        return 0;
    errno = EINVAL;
    *r = -1;
    return 1;
}
