/* Hardware buffer pool: physically contiguous memory from the IPU driver, kept in zones of one
 * page-rounded size. A returned buffer waits on its zone's idle list while another buffer of
 * the zone is still lent out; the last one back releases the whole zone. */
#include "video/hwbuffer_allocator.h"

#include <mxc/mxc_display.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define HW_MEM_DEVICE "/dev/mxc_ipua"
#define HW_PAGE_SIZE 4096u


// Declared ahead because buffers and zones point at each other.
struct HwBufferZone;

// A buffer stays on its zone's all list for its whole life and is on the idle list only while
// nobody holds it. The idle list needs no back link because it is pushed and popped at the head.
struct HwBuffer {
    uint32_t addr_word;   /* zone size until the driver answers, then the address */
    void *vaddr;          /* processor address */
    uint32_t paddr;       /* device address */
    HwBuffer *prev;       /* zone's all list */
    HwBuffer *next;
    HwBuffer *idle_next;  /* zone's idle list */
    HwBufferZone *zone;
};

// TOTAL is the length of the all list and IDLE that of the idle list, so TOTAL - IDLE buffers are
// lent out. There is one zone per size, since a new one is made only after find_zone fails.
struct HwBufferZone {
    uint32_t total;
    uint32_t idle;
    HwBuffer *idle_head;
    HwBuffer *all_head;
    uint32_t size;        /* bytes, a multiple of HW_PAGE_SIZE */
    HwBufferZone *prev;
    HwBufferZone *next;
};

struct HwAllocator {
    int fd;               /* 0 = not open */
    HwBufferZone *zones;
};

// The descriptor is opened by the first request and then kept, as freeing needs it too.
static HwAllocator g_hwallocator = {0, NULL};
// Guards the allocator and every zone and buffer record. The helpers below expect it to be held;
// it is not recursive, so an exported function must not call another while holding it.
static pthread_mutex_t g_hwallocator_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

struct PoolLock {
    PoolLock() { pthread_mutex_lock(&g_hwallocator_lock); }
    ~PoolLock() { pthread_mutex_unlock(&g_hwallocator_lock); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
};

// Passes the address left in addr_word by request_memory. A failure is only printed, and the
// callers drop the record regardless.
void release_memory(HwBuffer *buf)
{
    int ret = ioctl(g_hwallocator.fd, MXC_IPU_REQ_FREE, &buf->addr_word);
    if (ret < 0)
        printf("%s:%d ioctl error, return %d\n", __FILE__, __LINE__, ret);
}

// Changes the all list only; the idle list and both counters are the caller's job, as recycle_zone
// shows.
void unlink_from_all(HwBuffer *buf)
{
    HwBufferZone *zone = buf->zone;
    if (buf->prev)
        buf->prev->next = buf->next;
    else
        zone->all_head = buf->next;
    if (buf->next)
        buf->next->prev = buf->prev;
    buf->prev = buf->next = NULL;
}

void unlink_zone(HwBufferZone *zone)
{
    if (zone->prev)
        zone->prev->next = zone->next;
    else
        g_hwallocator.zones = zone->next;
    if (zone->next)
        zone->next->prev = zone->prev;
    zone->prev = zone->next = NULL;
}

// Matches the rounded size exactly: a larger idle buffer is not used for a smaller request.
HwBufferZone *find_zone(uint32_t size)
{
    for (HwBufferZone *z = g_hwallocator.zones; z; z = z->next)
        if (z->size == size)
            return z;
    return NULL;
}

// The zone starts with no buffers, so a caller that then fails to add one must release it again.
HwBufferZone *new_zone(uint32_t size)
{
    HwBufferZone *zone = static_cast<HwBufferZone *>(calloc(1, sizeof(HwBufferZone)));
    if (!zone)
        return NULL;
    zone->size = size;
    zone->next = g_hwallocator.zones;
    if (zone->next)
        zone->next->prev = zone;
    g_hwallocator.zones = zone;
    return zone;
}

/* Gives every buffer of the zone to the driver and releases the zone. */
void destory_zone(HwBufferZone *zone)
{
    // Walks the all list, so lent buffers go as well. That matters at exit; mfw_free_hw_buffer
    // calls this only when every buffer is idle.
    HwBuffer *buf = zone->all_head;
    while (buf) {
        HwBuffer *next = buf->next;
        release_memory(buf);
        free(buf);
        buf = next;
    }
    unlink_zone(zone);
    free(zone);
}

/* Gives the zone's idle buffers back to the driver; a zone left empty is released. */
void recycle_zone(HwBufferZone *zone)
{
    // Lent buffers stay untouched, and the counters fall together so that their difference still
    // gives the lent count.
    while (HwBuffer *buf = zone->idle_head) {
        zone->idle_head = buf->idle_next;
        release_memory(buf);
        unlink_from_all(buf);
        free(buf);
        zone->total--;
        zone->idle--;
    }
    // ZONE is gone after this, so callers must not use it again.
    if (zone->total == 0) {
        unlink_zone(zone);
        free(zone);
    }
}

// Reads the next link first because recycle_zone may free the zone. KEEP is spared because
// create_hwbuf is still filling it, and an empty KEEP would otherwise be released.
void recycle_other_zones(HwBufferZone *keep)
{
    HwBufferZone *z = g_hwallocator.zones;
    while (z) {
        HwBufferZone *next = z->next;
        if (z != keep)
            recycle_zone(z);
        z = next;
    }
}

/* One 0x490003 / 0x490054 round; 0 on success with the address in buf->addr_word. */
int request_memory(HwBuffer *buf, uint32_t size)
{
    // The field carries the size in and the address out, so it is set again for each attempt.
    buf->addr_word = size;
    int ret = ioctl(g_hwallocator.fd, MXC_IPU_REQ_ALLOC, &buf->addr_word);
    if (ret >= 0)
        ret = ioctl(g_hwallocator.fd, MXC_IPU_REQ_MAP, &buf->addr_word);
    if (ret < 0) {
        printf("%s:%d ioctl error, return %d\n", __FILE__, __LINE__, ret);
        return -1;
    }
    return 0;
}

HwBuffer *create_hwbuf(HwBufferZone *zone)
{
    HwBuffer *buf = static_cast<HwBuffer *>(calloc(1, sizeof(HwBuffer)));
    if (!buf) {
        printf("create_hwbuf error\n");
        return NULL;
    }
    // On failure the idle memory of other sizes goes back to the driver and the request is
    // repeated once.
    if (request_memory(buf, zone->size) != 0) {
        printf("create_hwbuf recycle\n");
        recycle_other_zones(zone);
        if (request_memory(buf, zone->size) != 0) {
            printf("create_hwbuf recycle\n");
            printf("create_hwbuf error\n");
            free(buf);
            return NULL;
        }
    }
    // Processor and device address are the same 32-bit number here.
    buf->paddr = buf->addr_word;
    buf->vaddr = reinterpret_cast<void *>(static_cast<uintptr_t>(buf->addr_word));
    buf->zone = zone;
    buf->next = zone->all_head;
    if (buf->next)
        buf->next->prev = buf;
    zone->all_head = buf;
    zone->total++;
    return buf;
}

} // namespace

extern "C" HwBuffer *mfw_new_hw_buffer(int size, uint32_t *paddr, void **vaddr, int unused)
{
    (void)unused;
    PoolLock lock;

    if (g_hwallocator.fd == 0) {
        int fd = open(HW_MEM_DEVICE, O_RDWR);
        // Descriptor 0 counts as a failure because 0 marks "not open".
        if (fd <= 0) {
            g_hwallocator.fd = 0;
            printf("can not open memory device %s\n", HW_MEM_DEVICE);
            printf("mfw_new_hw_buffer error\n");
            return NULL;
        }
        g_hwallocator.fd = fd;
    }

    if (size <= 0) {
        printf("can not create hwbuf for size %d\n", size);
        printf("mfw_new_hw_buffer error\n");
        return NULL;
    }
    // Rounds up to whole pages: 4096 stays 4096, 4097 becomes 8192. The largest int plus 4095
    // still fits in 32 unsigned bits.
    uint32_t page_size = (static_cast<uint32_t>(size) + HW_PAGE_SIZE - 1) & ~(HW_PAGE_SIZE - 1);

    HwBufferZone *zone = find_zone(page_size);
    if (!zone) {
        zone = new_zone(page_size);
        if (!zone) {
            printf("can not create zone for size %d\n", size);
            printf("mfw_new_hw_buffer error\n");
            return NULL;
        }
    }

    // A reused buffer costs no driver call and still holds its old contents.
    HwBuffer *buf = zone->idle_head;
    if (buf) {
        zone->idle_head = buf->idle_next;
        buf->idle_next = NULL;
        zone->idle--;
    } else {
        buf = create_hwbuf(zone);
        if (!buf) {
            printf("can not create hwbuf for size %d\n", size);
            printf("mfw_new_hw_buffer error\n");
            // Drops the zone if it was made for this request alone.
            if (zone->total == 0)
                recycle_zone(zone);
            return NULL;
        }
    }

    if (paddr)
        *paddr = buf->paddr;
    if (vaddr)
        *vaddr = buf->vaddr;
    return buf;
}

extern "C" void mfw_free_hw_buffer(HwBuffer *buf)
{
    if (!buf)
        return;
    PoolLock lock;
    HwBufferZone *zone = buf->zone;
    buf->idle_next = zone->idle_head;
    zone->idle_head = buf;
    zone->idle++;
    // With three buffers lent, the first two returned wait as idle; the third makes idle equal
    // total and all three go to the driver. A zone with a single buffer is therefore released at
    // once.
    if (zone->idle == zone->total)
        destory_zone(zone);
}

extern "C" void hwbuffer_deconstructor(void)
{
    PoolLock lock;
    // Each pass unlinks the head zone, which is what ends the loop.
    while (g_hwallocator.zones)
        destory_zone(g_hwallocator.zones);
}

__attribute__((destructor)) static void hwbuffer_at_exit(void)
{
    hwbuffer_deconstructor();
}
