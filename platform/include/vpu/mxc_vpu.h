/* Requests of the VPU driver "/dev/mxc_vpu". Every request but VPU_IOC_IS_BUSY takes the address
 * of a VpuArgPacket whose word i holds the address of the operation's argument i. Words are
 * machine words (32 bits on the device, pointer-sized on other hosts). */
#ifndef VPU_MXC_VPU_H
#define VPU_MXC_VPU_H

#include <stdint.h>

#define VPU_IOC_IS_BUSY 0x5600                /* argument 0, no packet */
#define VPU_IOC_WAIT_FOR_INT 0x5601           /* timeout in ms */
#define VPU_IOC_SW_RESET 0x5602               /* handle, index */
#define VPU_IOC_GET_VERSION 0x5603            /* version record */
#define VPU_IOC_DEC_OPEN 0x5604               /* handle pointer, open parameters */
#define VPU_IOC_DEC_CLOSE 0x5606              /* handle */
#define VPU_IOC_DEC_SET_ESC_SEQ_INIT 0x5607   /* handle, escape */
#define VPU_IOC_DEC_GET_INITIAL_INFO 0x5608   /* handle, initial information */
#define VPU_IOC_DEC_REGISTER_FB 0x5609        /* handle, frames, count, stride, buffer information */
#define VPU_IOC_DEC_GET_BITSTREAM 0x560b      /* handle, read pointer, write pointer, free size */
#define VPU_IOC_DEC_UPDATE_BITSTREAM 0x560c   /* handle, bytes added (0: end of the stream) */
#define VPU_IOC_DEC_START_ONE_FRAME 0x560d    /* handle, decode parameters */
#define VPU_IOC_DEC_GET_OUTPUT_INFO 0x560e    /* handle, output information */
#define VPU_IOC_DEC_BIT_BUFFER_FLUSH 0x560f   /* handle */
#define VPU_IOC_DEC_CLR_DISP_FLAG 0x5610      /* handle, frame index */
#define VPU_IOC_DEC_GIVE_COMMAND 0x5611       /* handle, command, parameter pointer */
#define VPU_IOC_GET_PHY_MEM 0x5612            /* memory descriptor */
#define VPU_IOC_FREE_PHY_MEM 0x5613           /* memory descriptor */
#define VPU_IOC_PHY_MEM_CHECK 0x5614          /* name */
#define VPU_IOC_GET_VIRT_MEM 0x5618           /* memory descriptor; result: the address, 0 = failure */
#define VPU_IOC_FREE_VIRT_MEM 0x5619          /* memory descriptor */
#define VPU_IOC_PHY_MEMCPY 0x561e             /* destination, source, byte count */

#define VPU_ARG_WORDS 6

typedef struct {
    uintptr_t word[VPU_ARG_WORDS];
} VpuArgPacket;

#endif
