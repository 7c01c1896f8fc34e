// VPU driver adapter. Each operation is one request to the VPU driver; the request's argument is
// a packet of the addresses of the operation's arguments, so the driver reads and writes the
// caller's records in place. Results are the driver's, unchanged.
#include "video/vpu_if.h"

#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {

// Carries the decoder and memory calls of the VPU library to the driver through one descriptor.
// vpu_Init opens it and vpu_UnInit closes it; between the two, the decoder entry points pack their
// arguments with vpu_request and hand back the ioctl result, negative when the request fails.
// While vpu_fd is -1 those requests fail in ioctl, but vpu_phy_memcpy then copies with memcpy
// instead. The encoder entry points send nothing and return 0.
int32_t vpu_fd = -1;
uint32_t system_rev = 0x63012;

}

namespace {

// Word i of the packet holds the address of argument i.
template <class... A>
int vpu_request(unsigned long request, A *...args)
{
    VpuArgPacket pkt;
    // An argument that is itself a pointer is reached in two steps: for vpu_DecOpen, word 1 is the
    // address of the parameter pop, which in turn holds the address of the caller's record. Those
    // parameters live only until the entry point returns, so the packet is good for this one call.
    uintptr_t words[] = {reinterpret_cast<uintptr_t>(args)...};
    for (size_t i = 0; i < sizeof...(A); i++)
        pkt.word[i] = words[i];
    return ioctl(vpu_fd, request, &pkt);
}

} // namespace

extern "C" {

// The process has one descriptor of the device, shared by every user that loaded the VPU: each
// successful vpu_Init counts a user, each vpu_UnInit gives one back, and the last closes the
// device. A user that goes late (a decoder finalised after the next one was created) therefore
// never closes the descriptor under another. Loads and unloads come from different threads.
static std::mutex vpu_users_lock;
static int vpu_users;

RetCode vpu_Init(void *callback)
{
    (void)callback;
    std::lock_guard<std::mutex> hold(vpu_users_lock);
    if (vpu_users == 0) {
        int fd = open("/dev/mxc_vpu", O_RDWR);
        if (fd < 0)
            return -1;
        vpu_fd = fd;
    }
    vpu_users++;
    return 0;
}

void vpu_UnInit(void)
{
    std::lock_guard<std::mutex> hold(vpu_users_lock);
    if (vpu_users == 0)
        return;
    if (--vpu_users == 0) {
        close(vpu_fd);
        vpu_fd = -1;
    }
}

int vpu_IsBusy(void)
{
    // This request takes no arguments, so 0 is passed in place of a packet.
    return ioctl(vpu_fd, VPU_IOC_IS_BUSY, 0);
}

int vpu_WaitForInt(int timeout_in_ms)
{
    // The packet points at this function's own copy of the timeout, so a value written there would
    // not reach the caller.
    return vpu_request(VPU_IOC_WAIT_FOR_INT, &timeout_in_ms);
}

RetCode vpu_SWReset(DecHandle handle, int index)
{
    return vpu_request(VPU_IOC_SW_RESET, &handle, &index);
}

RetCode vpu_GetVersionInfo(vpu_versioninfo *verinfo)
{
    return vpu_request(VPU_IOC_GET_VERSION, &verinfo);
}

RetCode vpu_DecOpen(DecHandle *pHandle, DecOpenParam *pop)
{
    return vpu_request(VPU_IOC_DEC_OPEN, &pHandle, &pop);
}

RetCode vpu_DecClose(DecHandle handle)
{
    return vpu_request(VPU_IOC_DEC_CLOSE, &handle);
}

RetCode vpu_DecSetEscSeqInit(DecHandle handle, int escape)
{
    return vpu_request(VPU_IOC_DEC_SET_ESC_SEQ_INIT, &handle, &escape);
}

RetCode vpu_DecGetInitialInfo(DecHandle handle, DecInitialInfo *info)
{
    return vpu_request(VPU_IOC_DEC_GET_INITIAL_INFO, &handle, &info);
}

RetCode vpu_DecRegisterFrameBuffer(DecHandle handle, FrameBuffer *bufArray, int num, int stride, DecBufInfo *pBufInfo)
{
    return vpu_request(VPU_IOC_DEC_REGISTER_FB, &handle, &bufArray, &num, &stride, &pBufInfo);
}

RetCode vpu_DecGetBitstreamBuffer(DecHandle handle, PhysicalAddress *paRdPtr, PhysicalAddress *paWrPtr, uint32_t *size)
{
    return vpu_request(VPU_IOC_DEC_GET_BITSTREAM, &handle, &paRdPtr, &paWrPtr, &size);
}

RetCode vpu_DecUpdateBitstreamBuffer(DecHandle handle, uint32_t size)
{
    return vpu_request(VPU_IOC_DEC_UPDATE_BITSTREAM, &handle, &size);
}

RetCode vpu_DecStartOneFrame(DecHandle handle, DecParam *param)
{
    return vpu_request(VPU_IOC_DEC_START_ONE_FRAME, &handle, &param);
}

RetCode vpu_DecGetOutputInfo(DecHandle handle, DecOutputInfo *info)
{
    return vpu_request(VPU_IOC_DEC_GET_OUTPUT_INFO, &handle, &info);
}

RetCode vpu_DecBitBufferFlush(DecHandle handle)
{
    return vpu_request(VPU_IOC_DEC_BIT_BUFFER_FLUSH, &handle);
}

RetCode vpu_DecClrDispFlag(DecHandle handle, int index)
{
    return vpu_request(VPU_IOC_DEC_CLR_DISP_FLAG, &handle, &index);
}

RetCode vpu_DecGiveCommand(DecHandle handle, CodecCommand cmd, void *parameter)
{
    return vpu_request(VPU_IOC_DEC_GIVE_COMMAND, &handle, &cmd, &parameter);
}

int IOGetPhyMem(VpuMemDesc *buff)
{
    return vpu_request(VPU_IOC_GET_PHY_MEM, &buff);
}

int IOFreePhyMem(VpuMemDesc *buff)
{
    return vpu_request(VPU_IOC_FREE_PHY_MEM, &buff);
}

int IOGetVirtMem(VpuMemDesc *buff)
{
    return vpu_request(VPU_IOC_GET_VIRT_MEM, &buff);
}

int IOFreeVirtMem(VpuMemDesc *buff)
{
    return vpu_request(VPU_IOC_FREE_VIRT_MEM, &buff);
}

int IOPhyMemCheck(PhysicalAddress phyaddr, const char *name)
{
    (void)phyaddr;
    return vpu_request(VPU_IOC_PHY_MEM_CHECK, &name);
}

void vpu_phy_memcpy(uintptr_t dst, uintptr_t src, int count)
{
    // With no device open, both addresses are used as pointers of this process. A negative count
    // has to be stopped before the cast to size_t, where -1 would become the largest size.
    if (vpu_fd < 0) {
        if (count > 0)
            memcpy(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), static_cast<size_t>(count));
        return;
    }
    vpu_request(VPU_IOC_PHY_MEMCPY, &dst, &src, &count);
}

// The encoder is not driven through this adapter.
RetCode vpu_EncOpen(EncHandle *, EncOpenParam *) { return 0; }
RetCode vpu_EncClose(EncHandle) { return 0; }
RetCode vpu_EncGetInitialInfo(EncHandle, EncInitialInfo *) { return 0; }
RetCode vpu_EncRegisterFrameBuffer(EncHandle, FrameBuffer *, int, int, int) { return 0; }
RetCode vpu_EncStartOneFrame(EncHandle, EncParam *) { return 0; }
RetCode vpu_EncGetOutputInfo(EncHandle, EncOutputInfo *) { return 0; }
RetCode vpu_EncGiveCommand(EncHandle, CodecCommand, void *) { return 0; }

} // extern "C"
