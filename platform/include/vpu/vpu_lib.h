/* VPU library interface of the multimedia kit: the records that the kit's VPU wrapper and the VPU
 * driver share, and the library's entry points (provided by the system's VPU adapter).
 * Addresses of VPU memory are 32-bit physical addresses; on this platform a physical address is
 * also the processor's address of the same bytes. */
#ifndef VPU_VPU_LIB_H
#define VPU_VPU_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t PhysicalAddress;

/* Results of the library calls. */
typedef int32_t RetCode;
#define RETCODE_SUCCESS 0
#define RETCODE_FAILURE (-1)
#define RETCODE_INVALID_HANDLE (-2)
#define RETCODE_INVALID_PARAM (-3)
#define RETCODE_INVALID_COMMAND (-4)
#define RETCODE_WRONG_CALL_SEQUENCE (-5)
#define RETCODE_NOT_INITIALIZED (-6)         /* no initial information / no frame buffers yet */
#define RETCODE_INSUFFICIENT_FRAME_BUFFERS (-7)
#define RETCODE_NOT_SUPPORTED (-8)
#define RETCODE_NO_FREE_FRAME (-19)          /* every frame buffer is in use: give frames back */
#define RETCODE_BITSTREAM_EMPTY (-20)        /* no complete picture in the bitstream buffer */

/* Memory descriptor of the memory requests (16 bytes). */
typedef struct {
    int32_t size;          /* bytes, set by the caller */
    uint32_t phy_addr;     /* filled in by IOGetPhyMem */
    uint32_t cpu_addr;     /* filled in by IOGetPhyMem (the driver's address of the memory) */
    uint32_t virt_uaddr;   /* filled in by IOGetVirtMem (the caller's address of the memory) */
} VpuMemDesc;

typedef struct {
    int32_t fw_major, fw_minor, fw_release, fw_code;
    int32_t lib_major, lib_minor, lib_release;
} vpu_versioninfo;

/* Stream formats of DecOpenParam.bitstreamFormat. */
#define STD_AVC 2

typedef struct CodecInst *DecHandle;

typedef struct {
    int32_t bitstreamFormat;          /* STD_AVC */
    PhysicalAddress bitstreamBuffer;  /* ring buffer of the input, in VPU memory */
    int32_t bitstreamBufferSize;
    int32_t chromaInterleave;         /* 0: Y, Cb, Cr planes (I420); 1: Y plane, CbCr plane (NV12) */
    int32_t reorderEnable;            /* 1: pictures come out in display order */
} DecOpenParam;

typedef struct {
    int32_t picWidth, picHeight;      /* visible picture size in pixels */
    int32_t frameRateRes, frameRateDiv;
    int32_t minFrameBufferCount;      /* frame buffers needed for decoding and reordering */
    int32_t profile, level;
    int32_t interlace;
    int32_t reorderDepth;             /* pictures held back for display order */
} DecInitialInfo;

/* One output frame. strideY and strideC are in bytes; bufCr is unused with chroma interleave. */
typedef struct {
    int32_t strideY, strideC;
    PhysicalAddress bufY, bufCb, bufCr;
    PhysicalAddress bufMvCol;         /* motion data; 0 when the driver keeps its own */
} FrameBuffer;

typedef struct {
    PhysicalAddress bufferBase;
    int32_t bufferSize;
} ExtBufCfg;

typedef struct {
    ExtBufCfg avcSliceBufInfo;        /* slice save memory, in VPU memory */
} DecBufInfo;

typedef struct {
    int32_t reserved[4];              /* no per-picture options: zero */
} DecParam;

/* Picture types of DecOutputInfo.picType. */
#define VPU_PIC_I 0
#define VPU_PIC_P 1
#define VPU_PIC_B 2
#define VPU_PIC_IDR 3
#define VPU_PIC_BI 4
#define VPU_PIC_SKIPPED 5
#define VPU_PIC_UNKNOWN 6

/* DecOutputInfo.indexFrameDisplay beyond the frame indexes. */
#define VPU_DISP_NONE (-1)      /* nothing left to display (end of the stream) */
#define VPU_DISP_DELAYED (-3)   /* decoding went on, nothing to display yet */
#define VPU_DEC_NONE (-1)       /* indexFrameDecoded: no picture decoded by this call */

typedef struct {
    int32_t indexFrameDisplay;  /* frame buffer to display now, or VPU_DISP_* */
    int32_t indexFrameDecoded;  /* frame buffer that receives the picture decoded now, or VPU_DEC_NONE */
    int32_t picType;            /* type of the picture at indexFrameDisplay (VPU_PIC_*) */
    int32_t decodingSuccess;    /* 1: the picture decoded without error */
    int32_t numOfErrMBs;
    int32_t decPicWidth, decPicHeight;
    int32_t consumedBytes;      /* bitstream bytes taken by this call */
} DecOutputInfo;

/* vpu_DecGiveCommand codes. */
typedef int32_t CodecCommand;
#define DEC_GET_DISPLAY_PENDING 6   /* parameter int32_t*: decoded pictures not yet handed out */

/* Encoder records: this VPU library version's encoder interface is not used. */
typedef struct EncInst *EncHandle;
typedef struct EncOpenParam EncOpenParam;
typedef struct EncInitialInfo EncInitialInfo;
typedef struct EncParam EncParam;
typedef struct EncOutputInfo EncOutputInfo;

/* Chip revision: the processor type is system_rev >> 12. */
extern uint32_t system_rev;

RetCode vpu_Init(void *callback);
void vpu_UnInit(void);
int vpu_IsBusy(void);
int vpu_WaitForInt(int timeout_in_ms);
RetCode vpu_SWReset(DecHandle handle, int index);
RetCode vpu_GetVersionInfo(vpu_versioninfo *verinfo);

RetCode vpu_DecOpen(DecHandle *pHandle, DecOpenParam *pop);
RetCode vpu_DecClose(DecHandle handle);
RetCode vpu_DecSetEscSeqInit(DecHandle handle, int escape);
RetCode vpu_DecGetInitialInfo(DecHandle handle, DecInitialInfo *info);
RetCode vpu_DecRegisterFrameBuffer(DecHandle handle, FrameBuffer *bufArray, int num, int stride,
                                   DecBufInfo *pBufInfo);
RetCode vpu_DecGetBitstreamBuffer(DecHandle handle, PhysicalAddress *paRdPtr, PhysicalAddress *paWrPtr,
                                  uint32_t *size);
RetCode vpu_DecUpdateBitstreamBuffer(DecHandle handle, uint32_t size);
RetCode vpu_DecStartOneFrame(DecHandle handle, DecParam *param);
RetCode vpu_DecGetOutputInfo(DecHandle handle, DecOutputInfo *info);
RetCode vpu_DecBitBufferFlush(DecHandle handle);
RetCode vpu_DecClrDispFlag(DecHandle handle, int index);
RetCode vpu_DecGiveCommand(DecHandle handle, CodecCommand cmd, void *parameter);

int IOGetPhyMem(VpuMemDesc *buff);
int IOFreePhyMem(VpuMemDesc *buff);
int IOGetVirtMem(VpuMemDesc *buff);
int IOFreeVirtMem(VpuMemDesc *buff);
int IOPhyMemCheck(PhysicalAddress phyaddr, const char *name);
/* Copies COUNT bytes to or from VPU memory. */
void vpu_phy_memcpy(uintptr_t dst, uintptr_t src, int count);

RetCode vpu_EncOpen(EncHandle *pHandle, EncOpenParam *pop);
RetCode vpu_EncClose(EncHandle handle);
RetCode vpu_EncGetInitialInfo(EncHandle handle, EncInitialInfo *info);
RetCode vpu_EncRegisterFrameBuffer(EncHandle handle, FrameBuffer *bufArray, int num, int stride, int srcStride);
RetCode vpu_EncStartOneFrame(EncHandle handle, EncParam *param);
RetCode vpu_EncGetOutputInfo(EncHandle handle, EncOutputInfo *info);
RetCode vpu_EncGiveCommand(EncHandle handle, CodecCommand cmd, void *parameter);

#ifdef __cplusplus
}
#endif

#endif
