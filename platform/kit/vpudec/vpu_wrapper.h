// The multimedia kit's VPU wrapper: the decoder's use of the VPU library calls, with the kit's
// waits and memory pairs.
#pragma once

#include <vpu/vpu_lib.h>

#include <cstddef>
#include <cstdint>

// Loads the VPU (vpu_Init); false when the load failed (the device may still be open for another
// decoder of the process).
bool vpu_wrapper_load();
void vpu_wrapper_unload();
// Sleeps MS milliseconds the platform's way.
void vpu_wrapper_sleep(int ms);
// VPU memory: IOGetPhyMem then IOGetVirtMem; false (and nothing held) when either fails.
bool vpu_wrapper_get_mem(int size, VpuMemDesc *mem);
// IOFreeVirtMem then IOFreePhyMem; clears the descriptor.
void vpu_wrapper_free_mem(VpuMemDesc *mem);
// Polls vpu_IsBusy until it answers 0: at most 1000 times, 2 ms apart.
bool vpu_wrapper_wait_idle();
// vpu_WaitForInt(200), tried up to 5 times; true when the interrupt came.
bool vpu_wrapper_wait_int();
// Appends bytes to the decoder's bitstream ring: vpu_DecGetBitstreamBuffer, vpu_phy_memcpy of
// the new bytes (in two pieces across the ring's end), vpu_DecUpdateBitstreamBuffer.
// RETCODE_INSUFFICIENT_FRAME_BUFFERS is never returned; RETCODE_FAILURE when there is no room.
RetCode vpu_wrapper_feed(DecHandle h, const VpuMemDesc &ring, const uint8_t *data, size_t size);
// Free bytes of the ring, or -1 on a failed request.
long vpu_wrapper_free_space(DecHandle h);
