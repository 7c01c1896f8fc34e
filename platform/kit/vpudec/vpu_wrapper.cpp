/*
 * Turns VPU library calls into helpers that keep no state of their own: the caller holds the
 * decoder handle and the memory descriptors. Failures that the helpers check for come back as
 * false, -1 or a RetCode, and recovery is left to the caller. A feed asks the driver for its write
 * position, copies into the ring's mapped memory there and then announces the byte count, so feeds
 * on one handle must not overlap.
 */
#include "vpu_wrapper.h"

#include <tk/tkse.h>

#include <algorithm>

bool vpu_wrapper_load()
{
    return vpu_Init(nullptr) == 0;
}

void vpu_wrapper_unload()
{
    vpu_UnInit();
}

void vpu_wrapper_sleep(int ms)
{
    tkse_slp_tsk(ms);
}

bool vpu_wrapper_get_mem(int size, VpuMemDesc *mem)
{
    *mem = VpuMemDesc{};
    mem->size = size;
    if (IOGetPhyMem(mem) != 0) {
        *mem = VpuMemDesc{};
        return false;
    }
    if (IOGetVirtMem(mem) == 0) {
        // Without this release the block would stay allocated, since clearing the descriptor loses
        // the address needed to free it.
        IOFreePhyMem(mem);
        *mem = VpuMemDesc{};
        return false;
    }
    return mem->phy_addr != 0 && mem->virt_uaddr != 0;
}

void vpu_wrapper_free_mem(VpuMemDesc *mem)
{
    if (!mem->phy_addr)
        return;
    IOFreeVirtMem(mem);
    IOFreePhyMem(mem);
    *mem = VpuMemDesc{};
}

bool vpu_wrapper_wait_idle()
{
    for (int i = 0; i < 1000; i++) {
        if (vpu_IsBusy() == 0)
            return true;
        vpu_wrapper_sleep(2);
    }
    return false;
}

bool vpu_wrapper_wait_int()
{
    for (int i = 0; i < 5; i++)
        if (vpu_WaitForInt(200) == 0)
            return true;
    return false;
}

long vpu_wrapper_free_space(DecHandle h)
{
    PhysicalAddress rd = 0, wr = 0;
    uint32_t space = 0;
    if (vpu_DecGetBitstreamBuffer(h, &rd, &wr, &space) != 0)
        return -1;
    return static_cast<long>(space);
}

RetCode vpu_wrapper_feed(DecHandle h, const VpuMemDesc &ring, const uint8_t *data, size_t size)
{
    if (size == 0)
        return RETCODE_SUCCESS;
    PhysicalAddress rd = 0, wr = 0;
    uint32_t space = 0;
    RetCode r = vpu_DecGetBitstreamBuffer(h, &rd, &wr, &space);
    if (r != 0)
        return r;
    if (size > space || wr < ring.phy_addr || wr >= ring.phy_addr + static_cast<uint32_t>(ring.size))
        return RETCODE_FAILURE;
    // The ring is written through its processor address; the driver copies while it is open.
    const uint32_t off = wr - ring.phy_addr;
    // Bytes up to the ring's end: with a 1000-byte ring, offset 900 and 300 new bytes, 100 go here
    // and 200 to the start.
    const size_t first = std::min(size, static_cast<size_t>(static_cast<uint32_t>(ring.size) - off));
    vpu_phy_memcpy(static_cast<uintptr_t>(ring.virt_uaddr) + off, reinterpret_cast<uintptr_t>(data),
                   static_cast<int>(first));
    if (first < size)
        vpu_phy_memcpy(static_cast<uintptr_t>(ring.virt_uaddr), reinterpret_cast<uintptr_t>(data + first),
                       static_cast<int>(size - first));
    return vpu_DecUpdateBitstreamBuffer(h, static_cast<uint32_t>(size));
}
