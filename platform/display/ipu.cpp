// Image processing units: the engine node "/dev/mxc_ipu" and the units "/dev/mxc_ipua" and
// "/dev/mxc_ipub" with their conversion tasks and contiguous memory.
#include "display_state.h"
#include "host.h"
#include "ipu_task.h"
#include "parts.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qovdisplay {

namespace {

// Serves the engine node, which only records its requests, and two units that run conversion
// tasks; unit 0 also checks tasks and manages contiguous memory. Counters and the table of memory
// blocks live in the shared display state and are changed under its lock, while the tasks
// themselves run outside it. Memory comes from the simulated physical region, and each block is
// noted with its process id so that the blocks of ended processes can be taken back when space
// runs out. Failures give -1 with errno set.
long fail(int err)
{
    errno = err;
    return -1;
}

// Tested before the size is rounded up to pages, so the rounding cannot wrap.
constexpr uint32_t kMaxAlloc = 64u << 20;

class Engine : public qovhost::Device {
public:
    long ioctl(unsigned long request, unsigned long arg) override
    {
        DisplayShared *s = shared();
        if (!s)
            return fail(EIO);
        switch (request) {
        case MXC_IPU_REQ_AREA: {
            if (!arg)
                return fail(EFAULT);
            Lock l(s);
            s->area = *reinterpret_cast<const MxcRect *>(arg);
            s->area_requests++;
            return 0;
        }
        case MXC_IPU_REQ_TERMINATE: {
            Lock l(s);
            s->terminate_requests++;
            return 0;
        }
        default: return fail(ENOTTY);
        }
    }
};

bool owner_alive(const MemBlock &b) { return qovhost::proc_alive(qovhost::ProcId{b.pid, b.start}); }

void drop_entry(DisplayShared *s, uint32_t i) { s->blocks[i] = s->blocks[--s->nblocks]; }

// The entry of the memory at ADDR, -1 if none. The memory of a process that has ended went back
// to the physical memory with it (and may be another's by now): its entry is dropped on the way.
int find_block(DisplayShared *s, uint32_t addr)
{
    for (uint32_t i = 0; i < s->nblocks; i++) {
        if (s->blocks[i].addr != addr)
            continue;
        if (owner_alive(s->blocks[i]))
            return static_cast<int>(i);
        drop_entry(s, i);
        i--;
    }
    return -1;
}

void drop_block(DisplayShared *s, uint32_t i)
{
    qovhost::phys_free(s->blocks[i].addr);
    drop_entry(s, i);
}

// Drops the entries of processes that have ended (their memory went back with them).
void drop_dead(DisplayShared *s)
{
    for (uint32_t i = 0; i < s->nblocks;) {
        if (owner_alive(s->blocks[i]))
            i++;
        else
            drop_entry(s, i);
    }
}

class Unit : public qovhost::Device {
public:
    explicit Unit(int unit) : unit_(unit), name_(unit ? "mxc_ipub" : "mxc_ipua") {}

    long ioctl(unsigned long request, unsigned long arg) override
    {
        DisplayShared *s = shared();
        if (!s)
            return fail(EIO);
        switch (request) {
        case MXC_IPU_REQ_TASK: return perform(s, arg);
        case MXC_IPU_REQ_DISPLAY_OFF: {
            Lock l(s);
            s->ipu[unit_].display_off++;
            return 0;
        }
        default: break;
        }
        // The requests below belong to unit 0 alone; unit 1 answers them with ENOTTY.
        if (unit_ != 0)
            return fail(ENOTTY);
        switch (request) {
        case MXC_IPU_REQ_CHECK_TASK: {
            if (!arg)
                return fail(EFAULT);
            {
                // The inner scope releases the lock before the check runs, so other processes do
                // not wait for it.
                Lock l(s);
                s->ipu[unit_].checks++;
            }
            int r = TaskRunner::check(*reinterpret_cast<const IpuTaskRecord *>(arg));
            // A negative result is an error number with its sign turned; other values go to the
            // caller as they are.
            return r < 0 ? fail(-r) : r;
        }
        case MXC_IPU_REQ_QUEUE_TASK: return perform(s, arg);
        case MXC_IPU_REQ_ALLOC: return alloc(s, arg, request);
        case MXC_IPU_REQ_MAP: {
            if (!arg)
                return fail(EFAULT);
            auto *word = reinterpret_cast<uint32_t *>(arg);
            Lock l(s);
            // Nothing has to be mapped: the request only confirms that the word is the start of a
            // recorded block.
            if (find_block(s, *word) < 0)
                return fail(EINVAL);
            // The block value is the memory's address, for the processor and the devices alike.
            return 0;
        }
        case MXC_IPU_REQ_FREE: {
            if (!arg)
                return fail(EFAULT);
            uint32_t addr = *reinterpret_cast<const uint32_t *>(arg);
            Lock l(s);
            // The search and the drop share one lock, or another process could move the entries
            // between them.
            int i = find_block(s, addr);
            if (i < 0)
                return fail(EINVAL);
            drop_block(s, static_cast<uint32_t>(i));
            return 0;
        }
        default: return fail(ENOTTY);
        }
    }

private:
    long perform(DisplayShared *s, unsigned long arg)
    {
        if (!arg)
            return fail(EFAULT);
        IpuTaskRecord t;
        // The task works on its own copy, so the caller's record is not written to.
        memcpy(&t, reinterpret_cast<const void *>(arg), sizeof t);
        int r = runner_.run(t);
        if (r < 0)
            return fail(-r);
        // Taken only for the counter, after the run; a failed task is not counted.
        Lock l(s);
        s->ipu[unit_].tasks++;
        return 0;
    }

    long alloc(DisplayShared *s, unsigned long arg, unsigned long request)
    {
        if (!arg)
            return fail(EFAULT);
        auto *word = reinterpret_cast<uint32_t *>(arg);
        uint32_t size = *word;
        if (size == 0 || size > kMaxAlloc)
            return fail(EINVAL);
        size = (size + 4095u) & ~4095u;
        if (qovhost::fault_take(name_, qovhost::Fault::NoMemory, request))
            return fail(ENOMEM);
        Lock l(s);
        if (s->nblocks == kMaxBlocks)
            drop_dead(s);
        if (s->nblocks == kMaxBlocks)
            return fail(ENOMEM);
        uint32_t addr = qovhost::phys_alloc(size);
        if (!addr)
            return fail(ENOMEM);
        memset(qovhost::phys_ptr(addr, size), 0, size);
        const qovhost::ProcId me = qovhost::proc_self();
        s->blocks[s->nblocks++] = MemBlock{addr, size, me.pid, me.start};
        *word = addr;
        return 0;
    }

    int unit_;
    const char *name_;
    TaskRunner runner_;
};

qovhost::Device *make_engine(const char *) { return new Engine; }
template <int N>
qovhost::Device *make_unit(const char *) { return new Unit(N); }

const qovhost::DeviceEntry kDevices[] = {
    {"/dev/mxc_ipu", make_engine}, {"/dev/mxc_ipua", make_unit<0>}, {"/dev/mxc_ipub", make_unit<1>},
};

} // namespace

} // namespace qovdisplay

const qovhost::PlatformPart qovhost::parts::ipu{qovdisplay::kDevices, {}};
