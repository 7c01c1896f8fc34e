// TKSE services of the host: messages, event flags, global names, process ids, task delay and
// the Smalloc heap, shared by every process of one device instance.
//
// All state lives in one segment mapped at qovhost::kTkseBase in every process, so that an
// address inside it (a Smalloc block, a result variable) is the same everywhere. One robust
// process-shared mutex guards it; waits use futexes on sequence counters inside the segment, so
// a waiter that dies leaves nothing behind that could block the others.
//
// Process ids: a process is known by its host process id (getpid()) from its first call on.
// The first living process of the instance that calls tkse_rcv_msg also takes the fixed id 2
// (the service's id); tkse_get_pid then returns 2, and messages sent to 2 or to its host pid
// reach the same mailbox. When the holder of id 2 dies, the next receiver takes it over. Id 2
// belongs to the service, though: the service program (the one program linked with
// qov_plat_service, whatever name it was started under) takes it at its first call from whoever
// holds it, and keeps it while it lives.
// A process is alive while a helper thread of its own holds a robust mutex of its slot; when
// the process ends (exit, signal or exec) the kernel releases it and the slot, its mailbox and
// its queued messages are freed at the next look. Sending to a dead or unknown id: E_NOEXS.
#include "tkse_host.h"

#include "host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <tk/tkse.h>
#include <unistd.h>

// Defined (returning 1) only in the service program, by qov_plat_service.
extern "C" int qov_tkse_service_program(void) __attribute__((weak));

namespace qovtkse {

namespace {

constexpr uint64_t kMagic = 0x3145534b54564f51ULL; // "QOVTKSE1"
constexpr uint32_t kVersion = 4;

// A wait point: waiters sleep on SEQ until a waker bumps it.
struct Event {
    uint32_t seq;
    uint32_t waiters;
};

struct Proc {
    int32_t pid;               // host process id; 0 = free slot
    uint32_t gen;              // bumped each time the slot is taken
    pthread_mutex_t life;      // held by the process's life thread
    Event arrived;             // a message was queued (or the slot was freed)
    Event room;                // a message was taken out (or the slot was freed)
    uint32_t count;            // queued messages
    uint32_t used;             // bit i: data[i] holds a queued message
    uint8_t order[kQueueDepth]; // data indices in arrival order
    uint32_t len[kQueueDepth];
    alignas(8) uint8_t data[kQueueDepth][kMsgMax];
};

struct Flag {
    uint32_t gen;              // part of the id; bumped on creation and deletion
    int32_t used;
    uint32_t ptn;
    int32_t owner;             // creator's slot and its generation
    uint32_t owner_gen;
    Event ev;
};

struct Name {
    int32_t used;
    int32_t value;
    uint32_t opt;
    int32_t owner;
    uint32_t owner_gen;
    uint32_t len;
    TC text[kNameMax + 1];
};

struct Shared {
    uint64_t magic;
    uint32_t version;
    pthread_mutex_t lock;
    int32_t alias;             // slot holding id 2, -1 = none
    uint32_t alias_gen;
    int32_t alias_service;     // its holder is the service program
    Proc procs[kProcs];
    Flag flags[kFlags];
    Name names[kNames];
};

// The heap takes the rest of the range, from the first MiB boundary after the tables.
constexpr size_t kHeapOffset = (sizeof(Shared) + 0xfffff) & ~size_t(0xfffff);
static_assert(kHeapOffset + (1u << 20) <= qovhost::kTkseSize, "tables leave no room for the heap");

// ---- the Smalloc heap ------------------------------------------------------------------------
// Blocks in address order, each with a 16-byte header; free neighbours are merged.
constexpr uint32_t kUsedTag = 0x55534544;  // "USED"
constexpr uint32_t kFreeTag = 0x46524545;  // "FREE"
constexpr size_t kAlign = 16;

struct BlockHdr {
    uint32_t size;      // whole block, header included, multiple of kAlign
    uint32_t prev_size; // of the block before, 0 for the first
    uint32_t tag;
    int32_t pid;        // allocating process, for diagnostics
};
static_assert(sizeof(BlockHdr) == kAlign);

Shared *g_sh;

uint8_t *heap_lo() { return reinterpret_cast<uint8_t *>(g_sh) + kHeapOffset; }
uint8_t *heap_hi() { return reinterpret_cast<uint8_t *>(g_sh) + qovhost::kTkseSize; }

void heap_init(uint8_t *lo, uint8_t *hi)
{
    auto *b = reinterpret_cast<BlockHdr *>(lo);
    b->size = static_cast<uint32_t>(hi - lo);
    b->prev_size = 0;
    b->tag = kFreeTag;
    b->pid = 0;
}

// Lock held. Walks the blocks in address order until AT(block, header) holds and returns that
// header; nullptr at the end, or at a damaged header (with a line on stderr).
template <class F>
BlockHdr *walk_heap(F &&at)
{
    uint8_t *lo = heap_lo(), *hi = heap_hi();
    for (uint8_t *b = lo; b < hi;) {
        auto *h = reinterpret_cast<BlockHdr *>(b);
        if (h->size < kAlign || h->size > static_cast<size_t>(hi - b)) {
            fprintf(stderr, "qov: TKSE: Smalloc heap damaged at %p\n", static_cast<void *>(b));
            return nullptr;
        }
        if (at(b, h))
            return h;
        b += h->size;
    }
    return nullptr;
}

void init_shared(void *base, size_t)
{
    auto *s = static_cast<Shared *>(base);
    qovhost::init_shared_mutex(&s->lock);
    s->alias = -1;
    for (auto &p : s->procs)
        qovhost::init_shared_mutex(&p.life);
    heap_init(reinterpret_cast<uint8_t *>(base) + kHeapOffset,
              reinterpret_cast<uint8_t *>(base) + qovhost::kTkseSize);
    s->version = kVersion;
    s->magic = kMagic;
}

Shared *shared()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The tables and the heap's first header are backed now, the heap's blocks when handed out.
        void *m = qovhost::map_segment("tkse", qovhost::kTkseSize, qovhost::kTkseBase, init_shared,
                                       kHeapOffset + sizeof(BlockHdr));
        if (!m) {
            fprintf(stderr, "qov: TKSE services are not available\n");
            return;
        }
        auto *s = static_cast<Shared *>(m);
        if (s->magic != kMagic || s->version != kVersion) {
            // Left by a build with another layout: start afresh.
            memset(s, 0, sizeof(Shared));
            init_shared(s, 0);
        }
        g_sh = s;
    });
    return g_sh;
}

struct Lock {
    Shared *s;
    explicit Lock(Shared *s) : s(s) { qovhost::lock_shared_mutex(&s->lock); }
    ~Lock() { pthread_mutex_unlock(&s->lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Runs F(s) under the lock; E_NOMEM when the services are not available.
template <class F>
ER with_shared(F &&f)
{
    Shared *s = shared();
    if (!s)
        return E_NOMEM;
    Lock lk(s);
    return f(s);
}

// ---- waits -----------------------------------------------------------------------------------

long futex(uint32_t *addr, int op, uint32_t val, const timespec *ts)
{
    return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

void wake(Event &e)
{
    __atomic_add_fetch(&e.seq, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e.waiters, __ATOMIC_SEQ_CST))
        futex(&e.seq, FUTEX_WAKE, INT_MAX, nullptr);
}

timespec now_mono()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec deadline_after(int64_t ms)
{
    timespec t = now_mono();
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Called with the lock held: releases it, sleeps until E is woken or DEADLINE (monotonic,
// nullptr = none) passes, takes it again. False when the deadline had already passed.
bool wait_event(Event &e, const timespec *deadline)
{
    timespec rel{};
    if (deadline) {
        timespec n = now_mono();
        int64_t ns = (deadline->tv_sec - n.tv_sec) * 1000000000LL + (deadline->tv_nsec - n.tv_nsec);
        if (ns <= 0)
            return false;
        rel.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        rel.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    uint32_t seq = __atomic_load_n(&e.seq, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&e.waiters, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&g_sh->lock);
    futex(&e.seq, FUTEX_WAIT, seq, deadline ? &rel : nullptr);
    qovhost::lock_shared_mutex(&g_sh->lock);
    __atomic_sub_fetch(&e.waiters, 1, __ATOMIC_SEQ_CST);
    return true;
}

// ---- processes -------------------------------------------------------------------------------

struct Local {
    int32_t slot = -1;
    pid_t pid = 0;
    uint32_t gen = 0;
};
Local g_self;

bool service_program() { return qov_tkse_service_program && qov_tkse_service_program(); }

void take_id2(Shared *s, int slot, bool service)
{
    s->alias = slot;
    s->alias_gen = s->procs[slot].gen;
    s->alias_service = service;
}

void free_proc(Shared *s, int i)
{
    Proc &p = s->procs[i];
    p.pid = 0;
    p.count = 0;
    p.used = 0;
    if (s->alias == i)
        s->alias = -1;
    wake(p.arrived);
    wake(p.room);
}

// Lock held. True while the process of slot I lives; a dead one's slot is freed.
bool proc_alive(Shared *s, int i)
{
    Proc &p = s->procs[i];
    if (p.pid == 0)
        return false;
    int r = pthread_mutex_trylock(&p.life);
    if (r == EBUSY)
        return true;
    if (r == EOWNERDEAD)
        pthread_mutex_consistent(&p.life);
    if (r == 0 || r == EOWNERDEAD)
        pthread_mutex_unlock(&p.life);
    else
        qovhost::init_shared_mutex(&p.life);
    free_proc(s, i);
    return false;
}

bool owner_alive(Shared *s, int32_t slot, uint32_t gen)
{
    return slot >= 0 && slot < kProcs && s->procs[slot].gen == gen && proc_alive(s, slot);
}

struct LifeStart {
    pthread_mutex_t *life;
    sem_t ready;
};

void *life_main(void *arg)
{
    auto *ls = static_cast<LifeStart *>(arg);
    qovhost::lock_shared_mutex(ls->life);
    sem_post(&ls->ready);
    for (;;)
        pause();
    return nullptr;
}

// Lock held. The caller's slot, taken on the first call of the process; -1 when all are in use.
int self_slot(Shared *s)
{
    pid_t me = getpid();
    if (g_self.pid == me && g_self.slot >= 0) {
        Proc &p = s->procs[g_self.slot];
        if (p.pid == me && p.gen == g_self.gen)
            return g_self.slot;
    }
    int slot = -1;
    for (int i = 0; i < kProcs && slot < 0; i++)
        if (!proc_alive(s, i))
            slot = i;
    if (slot < 0) {
        fprintf(stderr, "qov: TKSE: more than %d processes use the services\n", kProcs);
        return -1;
    }
    Proc &p = s->procs[slot];
    qovhost::init_shared_mutex(&p.life);
    LifeStart ls{&p.life, {}};
    sem_init(&ls.ready, 0, 0);
    // The life thread takes no signals and holds the slot's mutex until the process ends.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int r = pthread_create(&th, &attr, life_main, &ls);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
        sem_destroy(&ls.ready);
        fprintf(stderr, "qov: TKSE: cannot start the process's life thread: %s\n", strerror(r));
        return -1;
    }
    while (sem_wait(&ls.ready) != 0 && errno == EINTR) {
    }
    sem_destroy(&ls.ready);
    p.pid = me;
    p.gen++;
    p.count = 0;
    p.used = 0;
    g_self = {slot, me, p.gen};
    if (service_program() && !(s->alias_service && owner_alive(s, s->alias, s->alias_gen)))
        take_id2(s, slot, true);
    return slot;
}

// Runs F(s, slot) under the lock with the caller's slot; E_NOMEM when the services or a free
// slot are missing.
template <class F>
ER with_self(F &&f)
{
    return with_shared([&](Shared *s) -> ER {
        int me = self_slot(s);
        if (me < 0)
            return E_NOMEM;
        return f(s, me);
    });
}

// Lock held. The slot that message id ID reaches, -1 if none lives.
int target_slot(Shared *s, W id)
{
    if (id == kServiceId) {
        int a = s->alias;
        if (a >= 0 && s->procs[a].gen == s->alias_gen && proc_alive(s, a))
            return a;
        return -1;
    }
    for (int i = 0; i < kProcs; i++)
        if (s->procs[i].pid == id && proc_alive(s, i))
            return i;
    return -1;
}

int32_t rd32(const void *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool type_in(W mask, int32_t type) { return type >= 1 && type <= 31 && (mask >> (type - 1)) & 1; }

void unqueue(Proc &p, uint32_t k)
{
    p.used &= ~(1u << p.order[k]);
    memmove(&p.order[k], &p.order[k + 1], p.count - k - 1);
    p.count--;
}

// ---- flags -----------------------------------------------------------------------------------

// Flag id: generation * 256 + index + 1.
Flag *find_flag(Shared *s, W id)
{
    if (id <= 0)
        return nullptr;
    int idx = (id & 0xff) - 1;
    if (idx < 0 || idx >= kFlags)
        return nullptr;
    Flag &f = s->flags[idx];
    if (!f.used || f.gen != static_cast<uint32_t>(id) >> 8)
        return nullptr;
    return &f;
}

W flag_id(Shared *s, const Flag &f) { return static_cast<W>((f.gen << 8) | static_cast<uint32_t>(&f - s->flags + 1)); }

void next_gen(Flag &f)
{
    f.gen = (f.gen + 1) & 0x7fffff;
    if (f.gen == 0)
        f.gen = 1;
}

// ---- names -----------------------------------------------------------------------------------

// Length of a TRON-code name, -1 when empty or longer than kNameMax.
int name_len(const TC *name)
{
    if (!name)
        return -1;
    for (int i = 0; i <= kNameMax; i++)
        if (name[i] == 0)
            return i == 0 ? -1 : i;
    return -1;
}

// Lock held. The live entry for NAME; entries tied to a dead creator are dropped on the way.
Name *find_name(Shared *s, const TC *name, int len)
{
    for (auto &n : s->names) {
        if (!n.used || n.len != static_cast<uint32_t>(len) || memcmp(n.text, name, len * sizeof(TC)) != 0)
            continue;
        if ((n.opt & kNamTiedToCreator) && !owner_alive(s, n.owner, n.owner_gen)) {
            n.used = 0;
            return nullptr;
        }
        return &n;
    }
    return nullptr;
}

} // namespace

uintptr_t heap_begin() { return shared() ? reinterpret_cast<uintptr_t>(heap_lo()) : 0; }
uintptr_t heap_end() { return shared() ? reinterpret_cast<uintptr_t>(heap_hi()) : 0; }

} // namespace qovtkse

using namespace qovtkse;

// ---- messages --------------------------------------------------------------------------------

// Sends the message at MSG (8 + its size field bytes) to process PID. The option word is not
// used. Type outside 1..31, a negative size or one over kMsgMax - 8: E_PAR; PID <= 0: E_ID; no
// living process with that id: E_NOEXS. A full mailbox makes the sender wait for room.
extern "C" ER tkse_snd_msg(W pid, const void *msg, W opt)
{
    (void)opt;
    return snd_msg_tmo(pid, msg, TMO_FEVR);
}

namespace qovtkse {

int32_t snd_msg_tmo(int32_t pid, const void *msg, int32_t tmout)
{
    if (!msg || tmout < TMO_FEVR)
        return E_PAR;
    int32_t type = rd32(msg);
    int32_t size = rd32(static_cast<const uint8_t *>(msg) + 4);
    if (type < 1 || type > 31 || size < 0 || static_cast<size_t>(size) > kMsgMax - 8)
        return E_PAR;
    if (pid <= 0)
        return E_ID;
    timespec end{};
    if (tmout > 0)
        end = deadline_after(tmout);
    return with_shared([&](Shared *s) -> ER {
        for (;;) {
            int t = target_slot(s, pid);
            if (t < 0)
                return E_NOEXS;
            Proc &p = s->procs[t];
            if (p.count < kQueueDepth) {
                int idx = __builtin_ctz(~p.used);
                memcpy(p.data[idx], msg, 8 + static_cast<size_t>(size));
                p.len[idx] = 8 + static_cast<uint32_t>(size);
                p.used |= 1u << idx;
                p.order[p.count++] = static_cast<uint8_t>(idx);
                wake(p.arrived);
                return E_OK;
            }
            auto before = [](const timespec &a, const timespec &b) {
                return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
            };
            if (tmout == TMO_POL || (tmout > 0 && !before(now_mono(), end)))
                return E_TMOUT;
            // Full: look again when a message is taken out, or every 100 ms to see the receiver live.
            timespec dl = deadline_after(100);
            if (tmout > 0 && before(end, dl))
                dl = end;
            wait_event(p.room, &dl);
        }
    });
}

} // namespace qovtkse

// Waits (for ever; the option word is not used) for the oldest queued message whose type is in
// T_MASK and copies it into MSG. Returns its type; when it is longer than MSGSZ, only MSGSZ
// bytes are copied, the rest is dropped and the result is the type | kRcvTruncated. MSGSZ < 8,
// no type bit in T_MASK or a null buffer: E_PAR.
extern "C" ER tkse_rcv_msg(W t_mask, void *msg, W msgsz, W opt)
{
    if (!msg || msgsz < 8 || (t_mask & MM_ALL) == 0)
        return E_PAR;
    return with_self([&](Shared *s, int me) -> ER {
        if (s->alias < 0 || s->alias == me || !owner_alive(s, s->alias, s->alias_gen))
            take_id2(s, me, service_program());
        Proc &p = s->procs[me];
        for (;;) {
            for (uint32_t k = 0; k < p.count; k++) {
                int idx = p.order[k];
                int32_t type = rd32(p.data[idx]);
                if (!type_in(t_mask, type))
                    continue;
                uint32_t len = p.len[idx];
                bool cut = len > static_cast<uint32_t>(msgsz);
                memcpy(msg, p.data[idx], cut ? static_cast<size_t>(msgsz) : len);
                unqueue(p, k);
                wake(p.room);
                return cut ? (type | kRcvTruncated) : type;
            }
            wait_event(p.arrived, nullptr);
            if (p.pid != getpid()) // slot taken from us (cannot happen while we live)
                return E_NOEXS;
        }
    });
}

// Drops, from the caller's mailbox, the queued messages whose type is in T_MASK that arrived no
// later than the last queued message whose type is in LAST_MASK; nothing when no queued message
// has a type in LAST_MASK. (T_MASK, MM_ALL) drops every queued message of T_MASK's types.
// Returns the number of messages dropped.
extern "C" ER tkse_clr_msg(W t_mask, W last_mask)
{
    return with_self([&](Shared *s, int me) -> ER {
        Proc &p = s->procs[me];
        int last = -1;
        for (uint32_t k = 0; k < p.count; k++)
            if (type_in(last_mask, rd32(p.data[p.order[k]])))
                last = static_cast<int>(k);
        ER dropped = 0;
        for (int k = last; k >= 0; k--) {
            if (type_in(t_mask, rd32(p.data[p.order[k]]))) {
                unqueue(p, static_cast<uint32_t>(k));
                dropped++;
            }
        }
        if (dropped)
            wake(p.room);
        return dropped;
    });
}

extern "C" W tkse_get_pid(void)
{
    return with_self([](Shared *s, int me) -> ER { return s->alias == me ? kServiceId : static_cast<W>(getpid()); });
}

// ---- event flags -----------------------------------------------------------------------------
// Ids not in use (never created, deleted, or made from a bad number): E_NOEXS; ids <= 0: E_ID.
// The option word of tkse_cre_flg is not used. Several processes may wait on one flag. When the
// table is full, flags whose creator has died are reclaimed.

extern "C" ER tkse_cre_flg(UW iflgptn, W opt)
{
    return with_self([&](Shared *s, int me) -> ER {
        Flag *f = nullptr;
        for (auto &x : s->flags)
            if (!x.used) {
                f = &x;
                break;
            }
        if (!f)
            for (auto &x : s->flags)
                if (!owner_alive(s, x.owner, x.owner_gen)) {
                    wake(x.ev);
                    f = &x;
                    break;
                }
        if (!f)
            return E_NOMEM;
        next_gen(*f);
        f->used = 1;
        f->ptn = iflgptn;
        f->owner = me;
        f->owner_gen = s->procs[me].gen;
        return flag_id(s, *f);
    });
}

// Runs OP on the existing flag FLGID under the lock.
template <class Op>
static ER with_flag(W flgid, Op &&op)
{
    if (flgid <= 0)
        return E_ID;
    return with_shared([&](Shared *s) -> ER {
        Flag *f = find_flag(s, flgid);
        if (!f)
            return E_NOEXS;
        op(*f);
        return E_OK;
    });
}

extern "C" ER tkse_del_flg(W flgid)
{
    return with_flag(flgid, [](Flag &f) {
        f.used = 0;
        next_gen(f);
        wake(f.ev);
    });
}

extern "C" ER tkse_set_flg(W flgid, UW setptn)
{
    return with_flag(flgid, [setptn](Flag &f) {
        f.ptn |= setptn;
        wake(f.ev);
    });
}

// As in T-Kernel, CLRPTN is the mask of bits to keep: pattern := pattern & CLRPTN.
extern "C" ER tkse_clr_flg(W flgid, UW clrptn)
{
    return with_flag(flgid, [clrptn](Flag &f) { f.ptn &= clrptn; });
}

// TWF_ANDW: all bits of WAIPTN set; TWF_ORW: any of them. TWF_CLR clears the whole pattern when
// the wait is satisfied. *P_FLGPTN (when not null) gets the pattern that satisfied the wait.
// TMOUT in ms, TMO_POL or TMO_FEVR; E_TMOUT when it passes; E_NOEXS when the flag is deleted
// while waiting. WAIPTN 0, unknown mode bits or a time-out below TMO_FEVR: E_PAR.
extern "C" ER tkse_wai_flg(W flgid, UW waiptn, W wfmode, UW *p_flgptn, TMO tmout)
{
    if (flgid <= 0)
        return E_ID;
    if (waiptn == 0 || (wfmode & ~(TWF_ORW | TWF_CLR)) != 0 || tmout < TMO_FEVR)
        return E_PAR;
    timespec dl{};
    if (tmout > 0)
        dl = deadline_after(tmout);
    return with_shared([&](Shared *s) -> ER {
        for (;;) {
            Flag *f = find_flag(s, flgid);
            if (!f)
                return E_NOEXS;
            bool ok = (wfmode & TWF_ORW) ? (f->ptn & waiptn) != 0 : (f->ptn & waiptn) == waiptn;
            if (ok) {
                if (p_flgptn)
                    *p_flgptn = f->ptn;
                if (wfmode & TWF_CLR)
                    f->ptn = 0;
                return E_OK;
            }
            if (tmout == TMO_POL)
                return E_TMOUT;
            if (!wait_event(f->ev, tmout == TMO_FEVR ? nullptr : &dl))
                return E_TMOUT;
        }
    });
}

// ---- global names ----------------------------------------------------------------------------
// Names are TRON-code strings of 1 to 255 characters (longer or empty: E_PAR). The option word
// is kept with the name; its bit 0x01000000 ties the name to the life of its creator: once the
// creator has died the name counts as absent (lookups fail with E_NOEXS and it may be created
// anew). The service passes 0x01000006, so its name goes when it does; the low 24 bits are not
// used. A name without that bit stays until tkse_del_nam. Creating a name that exists: E_OBJ.

extern "C" ER tkse_cre_nam(const TC *name, W data, UW opt)
{
    int len = name_len(name);
    if (len < 0)
        return E_PAR;
    return with_self([&](Shared *s, int me) -> ER {
        if (find_name(s, name, len))
            return E_OBJ;
        Name *free_entry = nullptr;
        for (auto &n : s->names)
            if (!n.used) {
                free_entry = &n;
                break;
            }
        if (!free_entry)
            for (auto &n : s->names)
                if ((n.opt & kNamTiedToCreator) && !owner_alive(s, n.owner, n.owner_gen)) {
                    free_entry = &n;
                    break;
                }
        if (!free_entry)
            return E_NOMEM;
        Name &n = *free_entry;
        n.used = 1;
        n.value = data;
        n.opt = opt;
        n.owner = me;
        n.owner_gen = s->procs[me].gen;
        n.len = static_cast<uint32_t>(len);
        memcpy(n.text, name, len * sizeof(TC));
        n.text[len] = 0;
        return E_OK;
    });
}

extern "C" ER tkse_get_nam(const TC *name, W *data)
{
    int len = name_len(name);
    if (len < 0 || !data)
        return E_PAR;
    return with_shared([&](Shared *s) -> ER {
        Name *n = find_name(s, name, len);
        if (!n)
            return E_NOEXS;
        *data = n->value;
        return E_OK;
    });
}

// Any process may delete a name.
extern "C" ER tkse_del_nam(const TC *name)
{
    int len = name_len(name);
    if (len < 0)
        return E_PAR;
    return with_shared([&](Shared *s) -> ER {
        Name *n = find_name(s, name, len);
        if (!n)
            return E_NOEXS;
        n->used = 0;
        return E_OK;
    });
}

// ---- task delay ------------------------------------------------------------------------------

namespace {
ER sleep_ms(int64_t ms)
{
    timespec dl = deadline_after(ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &dl, nullptr) == EINTR) {
    }
    return E_OK;
}
} // namespace

// Sleeps DLYTIM ms (signals do not shorten it); negative: E_PAR.
extern "C" ER tkse_dly_tsk(W dlytim)
{
    if (dlytim < 0)
        return E_PAR;
    return sleep_ms(dlytim);
}

// Sleeps until the time-out: there is no wake-up call on this host, so nothing ends the sleep
// early. TMO_POL returns E_TMOUT at once; TMO_FEVR never returns.
extern "C" ER tkse_slp_tsk(TMO tmout)
{
    if (tmout < TMO_FEVR)
        return E_PAR;
    if (tmout == TMO_FEVR)
        for (;;)
            pause();
    sleep_ms(tmout);
    return E_TMOUT;
}

// ---- the Smalloc heap ------------------------------------------------------------------------
// First fit over the blocks in address order; 16-byte aligned; a block is freed by any process.
// Blocks stay allocated when their process dies (another process may still use them).

namespace {

BlockHdr *hdr_at(uint8_t *p) { return reinterpret_cast<BlockHdr *>(p); }

// Lock held. The used block whose payload starts at P, nullptr if P is not one.
BlockHdr *find_used(uint8_t *p)
{
    BlockHdr *h = walk_heap([p](uint8_t *b, BlockHdr *) { return b + sizeof(BlockHdr) >= p; });
    return h && reinterpret_cast<uint8_t *>(h) + sizeof(BlockHdr) == p && h->tag == kUsedTag ? h : nullptr;
}

} // namespace

extern "C" void *Smalloc(size_t size)
{
    if (size == 0 || size > qovhost::kTkseSize)
        return nullptr;
    Shared *s = shared();
    if (!s)
        return nullptr;
    size_t need = (size + sizeof(BlockHdr) + kAlign - 1) & ~(kAlign - 1);
    Lock lk(s);
    BlockHdr *h = walk_heap([need](uint8_t *, BlockHdr *h) { return h->tag == kFreeTag && h->size >= need; });
    if (!h)
        return nullptr;
    auto *b = reinterpret_cast<uint8_t *>(h);
    bool split = h->size - need >= 2 * kAlign;
    // The block and the header of the free rest get their backing store before they are written.
    if (!qovhost::reserve_pages(b, need + (split ? sizeof(BlockHdr) : 0))) {
        fprintf(stderr, "qov: TKSE: Smalloc(%zu): cannot back the block: %s\n", size, qovhost::reserve_error(errno));
        return nullptr;
    }
    if (split) {
        BlockHdr *rest = hdr_at(b + need);
        rest->size = static_cast<uint32_t>(h->size - need);
        rest->prev_size = static_cast<uint32_t>(need);
        rest->tag = kFreeTag;
        rest->pid = 0;
        uint8_t *after = b + h->size;
        if (after < heap_hi())
            hdr_at(after)->prev_size = rest->size;
        h->size = static_cast<uint32_t>(need);
    }
    h->tag = kUsedTag;
    h->pid = getpid();
    return b + sizeof(BlockHdr);
}

// A pointer that is not a block from Smalloc is ignored, with a line on stderr.
extern "C" void Sfree(void *ptr)
{
    if (!ptr)
        return;
    Shared *s = shared();
    if (!s)
        return;
    Lock lk(s);
    auto *p = static_cast<uint8_t *>(ptr);
    BlockHdr *h = (p > heap_lo() && p < heap_hi()) ? find_used(p) : nullptr;
    if (!h) {
        fprintf(stderr, "qov: TKSE: Sfree(%p): not a Smalloc block\n", ptr);
        return;
    }
    uint8_t *b = p - sizeof(BlockHdr), *hi = heap_hi();
    h->tag = kFreeTag;
    h->pid = 0;
    uint8_t *next = b + h->size;
    if (next < hi && hdr_at(next)->tag == kFreeTag)
        h->size += hdr_at(next)->size;
    if (h->prev_size) {
        BlockHdr *prev = hdr_at(b - h->prev_size);
        if (prev->tag == kFreeTag) {
            prev->size += h->size;
            h = prev;
            b = reinterpret_cast<uint8_t *>(prev);
        }
    }
    next = b + h->size;
    if (next < hi)
        hdr_at(next)->prev_size = h->size;
}

// True when [addr, addr + size) lies inside the payload of one block currently allocated with
// Smalloc (never a block header or free memory) and ADDR is a multiple of ALIGN (0 counts as 1).
// SIZE 0 is refused.
extern "C" int tkse_chk_addr(uintptr_t addr, size_t size, size_t align)
{
    if (size == 0 || (align > 1 && addr % align != 0))
        return 0;
    Shared *s = shared();
    if (!s)
        return 0;
    auto lo = reinterpret_cast<uintptr_t>(heap_lo()), hi = reinterpret_cast<uintptr_t>(heap_hi());
    if (addr < lo || addr >= hi || size > hi - addr)
        return 0;
    Lock lk(s);
    BlockHdr *h = walk_heap([addr](uint8_t *b, BlockHdr *h) { return addr < reinterpret_cast<uintptr_t>(b) + h->size; });
    if (!h)
        return 0;
    auto b = reinterpret_cast<uintptr_t>(h);
    return h->tag == kUsedTag && addr >= b + sizeof(BlockHdr) && addr + size <= b + h->size;
}
