/* Display-path drivers: the image processing units ("/dev/mxc_ipu", "/dev/mxc_ipua",
 * "/dev/mxc_ipub"), the frame buffers ("/dev/fba" to "/dev/fbd", "/dev/fb0") and the
 * shared-memory mapper ("/dev/ipu_com"). Request codes and the records they carry.
 * All records are little-endian with 32-bit fields; addresses are 32-bit physical addresses. */
#ifndef MXC_DISPLAY_H
#define MXC_DISPLAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character format code, first character in the lowest byte. */
#define MXC_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

/* IPU pixel formats. */
#define MXC_FMT_NV12 MXC_FOURCC('N', 'V', '1', '2') /* 4:2:0, Y plane then interleaved UV */
#define MXC_FMT_I420 MXC_FOURCC('I', '4', '2', '0') /* 4:2:0, Y, U, V planes */
#define MXC_FMT_YUYV MXC_FOURCC('Y', 'U', 'Y', 'V') /* 4:2:2 packed Y0 U Y1 V */
#define MXC_FMT_UYVY MXC_FOURCC('U', 'Y', 'V', 'Y') /* 4:2:2 packed U Y0 V Y1 */
#define MXC_FMT_Y444 MXC_FOURCC('Y', '4', '4', '4') /* 4:4:4, Y, U, V planes */
#define MXC_FMT_422P MXC_FOURCC('4', '2', '2', 'P') /* 4:2:2, Y, U, V planes */
#define MXC_FMT_RGBP MXC_FOURCC('R', 'G', 'B', 'P') /* 16-bit RGB 5-6-5, red in the top bits */
#define MXC_FMT_RGBO MXC_FOURCC('R', 'G', 'B', 'O') /* 16-bit RGB 5-5-5, red in the top bits */
#define MXC_FMT_RGB3 MXC_FOURCC('R', 'G', 'B', '3') /* 24-bit, bytes R G B */
#define MXC_FMT_BGR3 MXC_FOURCC('B', 'G', 'R', '3') /* 24-bit, bytes B G R */
#define MXC_FMT_RGB4 MXC_FOURCC('R', 'G', 'B', '4') /* 32-bit, bytes R G B x */
#define MXC_FMT_ABGR MXC_FOURCC('A', 'B', 'G', 'R') /* 32-bit word A<<24 | B<<16 | G<<8 | R */

/* ---- "/dev/mxc_ipu" (engine) ------------------------------------------------------------ */
#define MXC_IPU_REQ_AREA          0x490007u /* MxcRect: the requested display area */
#define MXC_IPU_REQ_TERMINATE     0x490008u /* argument 0 */

/* ---- "/dev/mxc_ipua", "/dev/mxc_ipub" ---------------------------------------------------- */
#define MXC_IPU_REQ_CHECK_TASK    0x490001u /* IpuTaskRecord: 0 or an MXC_IPU_CHECK_* code */
#define MXC_IPU_REQ_QUEUE_TASK    0x490002u /* IpuTaskRecord */
#define MXC_IPU_REQ_ALLOC         0x490003u /* in/out word: page-rounded size in, block out */
#define MXC_IPU_REQ_FREE          0x490004u /* address of the word holding the memory's address */
#define MXC_IPU_REQ_DISPLAY_OFF   0x490006u /* argument 0 */
#define MXC_IPU_REQ_MAP           0x490054u /* in/out word: block in, address out */
#define MXC_IPU_REQ_TASK          0x490055u /* IpuTaskRecord: convert now */

/* Results of MXC_IPU_REQ_CHECK_TASK. */
#define MXC_IPU_CHECK_OK             0
#define MXC_IPU_CHECK_IN_CROP_WIDTH  13 /* input crop width too large */
#define MXC_IPU_CHECK_IN_CROP_HEIGHT 14 /* input crop height too large */
#define MXC_IPU_CHECK_OUT_CROP_WIDTH 15 /* output crop width too large */
#define MXC_IPU_CHECK_OUT_CROP_HEIGHT 16 /* output crop height too large */

/* Output rotation codes. */
#define MXC_IPU_ROTATE_NONE          0
#define MXC_IPU_ROTATE_VERT_FLIP     1
#define MXC_IPU_ROTATE_HORIZ_FLIP    2
#define MXC_IPU_ROTATE_180           3
#define MXC_IPU_ROTATE_90_RIGHT      4
#define MXC_IPU_ROTATE_90_RIGHT_VFLIP 5
#define MXC_IPU_ROTATE_90_RIGHT_HFLIP 6
#define MXC_IPU_ROTATE_90_LEFT       7 /* 270 degrees clockwise */

/* Rectangle of MXC_IPU_REQ_AREA, 16 bytes. */
typedef struct MxcRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} MxcRect;

/* The IPU task, 136 bytes. */
typedef struct IpuTaskRecord {
    uint32_t input_width;          /* 0 */
    uint32_t input_height;         /* 4 */
    uint32_t input_format;         /* 8: MXC_FMT_* */
    uint32_t input_crop_x;         /* 12 */
    uint32_t input_crop_y;         /* 16 */
    uint32_t input_crop_width;     /* 20 */
    uint32_t input_crop_height;    /* 24 */
    uint32_t input_paddr;          /* 28 */
    uint8_t input_deinterlace_enable; /* 32 */
    uint8_t input_deinterlace_motion; /* 33 */
    uint8_t input_reserved[2];     /* 34 */
    uint32_t input_paddr_n;        /* 36: second physical address (deinterlacing) */
    uint32_t output_width;         /* 40 */
    uint32_t output_height;        /* 44 */
    uint32_t output_format;        /* 48 */
    uint8_t output_rotate;         /* 52: MXC_IPU_ROTATE_* */
    uint8_t output_reserved[3];    /* 53 */
    uint32_t output_crop_x;        /* 56 */
    uint32_t output_crop_y;        /* 60 */
    uint32_t output_crop_width;    /* 64 */
    uint32_t output_crop_height;   /* 68 */
    uint32_t output_paddr;         /* 72 */
    uint8_t overlay_enable;        /* 76 */
    uint8_t overlay[51];           /* 77: overlay settings */
    uint8_t priority;              /* 128 */
    uint8_t task_id;               /* 129 */
    uint8_t reserved[2];           /* 130 */
    uint32_t timeout;              /* 132 */
} IpuTaskRecord;

/* ---- frame buffers ----------------------------------------------------------------------- */
#define MXC_FB_REQ_GET_VAR        0x490046u /* FbVarScreenInfo out */
#define MXC_FB_REQ_PUT_VAR        0x490047u /* FbVarScreenInfo in */
#define MXC_FB_REQ_BLANK          0x490048u /* by value: 0 unblank, 1 blank */
#define MXC_FB_REQ_GLOBAL_ALPHA   0x490050u /* GlobalAlphaRequest ("/dev/fb0") */
#define MXC_FB_REQ_COLOR_KEY      0x490051u /* ColorKeyRequest ("/dev/fb0") */
#define MXC_FB_REQ_GET_ADDR       0x490053u /* out word: memory address */
#define MXC_FB_REQ_LOCAL_ALPHA    0x490055u /* LocalAlphaRequest: buffer addresses filled */
#define MXC_FB_REQ_LOCAL_ALPHA_BUF 0x490056u /* address of a word holding an alpha buffer's address */

/* Linux frame-buffer requests answered by the same devices. */
#define MXC_FBIO_GET_VSCREENINFO  0x4600u     /* FbVarScreenInfo out */
#define MXC_FBIO_PUT_VSCREENINFO  0x4601u     /* FbVarScreenInfo in (and out) */
#define MXC_FBIO_GET_FSCREENINFO  0x4602u     /* FbFixScreenInfo out */
#define MXC_FBIO_PAN_DISPLAY      0x4606u     /* FbVarScreenInfo: xoffset, yoffset */
#define MXC_FBIO_BLANK            0x4611u     /* by value: MXC_FB_BLANK_* */
#define MXC_FBIO_SET_OVERLAY_POS  0xC0044624u /* FbOverlayPos */
#define MXC_FBIO_SET_LOC_ALPHA    0xC0104626u /* LocalAlphaRequest */

/* Blank levels of MXC_FBIO_BLANK. */
#define MXC_FB_BLANK_UNBLANK       0
#define MXC_FB_BLANK_NORMAL        1
#define MXC_FB_BLANK_VSYNC_SUSPEND 2
#define MXC_FB_BLANK_HSYNC_SUSPEND 3
#define MXC_FB_BLANK_POWERDOWN     4

/* The activate field's forced-activation bit. */
#define MXC_FB_ACTIVATE_FORCE 0x80u

typedef struct FbBitfield {
    uint32_t offset;
    uint32_t length;
    uint32_t msb_right;
} FbBitfield;

/* Variable screen information, 160 bytes, the Linux layout. */
typedef struct FbVarScreenInfo {
    uint32_t xres;            /* word 0: visible width */
    uint32_t yres;            /* word 1: visible height */
    uint32_t xres_virtual;    /* word 2 */
    uint32_t yres_virtual;    /* word 3 */
    uint32_t xoffset;         /* word 4 */
    uint32_t yoffset;         /* word 5 */
    uint32_t bits_per_pixel;  /* word 6 */
    uint32_t grayscale;       /* word 7 */
    FbBitfield red;           /* word 8 */
    FbBitfield green;         /* word 11 */
    FbBitfield blue;          /* word 14 */
    FbBitfield transp;        /* word 17 */
    uint32_t nonstd;          /* word 20: pixel format fourcc, 0 = by bits_per_pixel */
    uint32_t activate;        /* word 21 */
    uint32_t height;          /* mm */
    uint32_t width;           /* mm */
    uint32_t accel_flags;
    uint32_t pixclock;
    uint32_t left_margin;
    uint32_t right_margin;
    uint32_t upper_margin;
    uint32_t lower_margin;
    uint32_t hsync_len;
    uint32_t vsync_len;
    uint32_t sync;
    uint32_t vmode;
    uint32_t rotate;
    uint32_t colorspace;
    uint32_t reserved[4];
} FbVarScreenInfo;

/* Fixed screen information, the Linux layout with a 32-bit processor's address words. */
typedef struct FbFixScreenInfo {
    char id[16];              /* 0 */
    uint32_t smem_start;      /* 16: physical address of the memory */
    uint32_t smem_len;        /* 20 */
    uint32_t type;            /* 24 */
    uint32_t type_aux;        /* 28 */
    uint32_t visual;          /* 32 */
    uint16_t xpanstep;        /* 36 */
    uint16_t ypanstep;        /* 38 */
    uint16_t ywrapstep;       /* 40 */
    uint16_t pad;             /* 42 */
    uint32_t line_length;     /* 44: bytes per line */
    uint32_t mmio_start;      /* 48 */
    uint32_t mmio_len;        /* 52 */
    uint32_t accel;           /* 56 */
    uint16_t capabilities;    /* 60 */
    uint16_t reserved[3];     /* 62 */
} FbFixScreenInfo;

/* Local alpha, 16 bytes: the driver fills both buffer addresses. */
typedef struct LocalAlphaRequest {
    uint32_t enable;
    uint32_t alpha_in_pixel;
    uint32_t alpha_phy_addr0;
    uint32_t alpha_phy_addr1;
} LocalAlphaRequest;

typedef struct ColorKeyRequest {
    uint32_t enable;
    uint32_t color_key;       /* 0x00RRGGBB */
} ColorKeyRequest;

typedef struct GlobalAlphaRequest {
    uint32_t enable;
    uint32_t alpha;           /* 0 to 255 */
} GlobalAlphaRequest;

typedef struct FbOverlayPos {
    uint16_t x;
    uint16_t y;
} FbOverlayPos;

/* ---- "/dev/ipu_com" ---------------------------------------------------------------------- */
/* In/out word: the shared-memory object's status word (byte offset 24 of its file status) in,
 * the object's address in the calling process out (0 on failure). */
#define MXC_IPU_COM_REQ_MAP 0u

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout checks. */
#ifdef __cplusplus
#define MXC_STATIC_ASSERT static_assert
#else
#define MXC_STATIC_ASSERT _Static_assert
#endif
MXC_STATIC_ASSERT(sizeof(MxcRect) == 16, "MxcRect");
MXC_STATIC_ASSERT(sizeof(IpuTaskRecord) == 136, "IpuTaskRecord size");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_height) == 4, "input_height");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_format) == 8, "input_format");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_crop_x) == 12, "input_crop_x");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_crop_y) == 16, "input_crop_y");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_crop_width) == 20, "input_crop_width");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_crop_height) == 24, "input_crop_height");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_paddr) == 28, "input_paddr");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, input_deinterlace_enable) == 32, "input_deinterlace");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_width) == 40, "output_width");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_height) == 44, "output_height");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_format) == 48, "output_format");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_rotate) == 52, "output_rotate");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_crop_x) == 56, "output_crop_x");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_crop_y) == 60, "output_crop_y");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_crop_width) == 64, "output_crop_width");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_crop_height) == 68, "output_crop_height");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, output_paddr) == 72, "output_paddr");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, overlay_enable) == 76, "overlay");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, priority) == 128, "priority");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, task_id) == 129, "task_id");
MXC_STATIC_ASSERT(offsetof(IpuTaskRecord, timeout) == 132, "timeout");
MXC_STATIC_ASSERT(sizeof(FbVarScreenInfo) == 160, "FbVarScreenInfo size");
MXC_STATIC_ASSERT(offsetof(FbVarScreenInfo, yres_virtual) == 12, "yres_virtual");
MXC_STATIC_ASSERT(offsetof(FbVarScreenInfo, yoffset) == 20, "yoffset");
MXC_STATIC_ASSERT(offsetof(FbVarScreenInfo, bits_per_pixel) == 24, "bits_per_pixel");
MXC_STATIC_ASSERT(offsetof(FbVarScreenInfo, nonstd) == 80, "nonstd");
MXC_STATIC_ASSERT(offsetof(FbVarScreenInfo, activate) == 84, "activate");
MXC_STATIC_ASSERT(offsetof(FbVarScreenInfo, colorspace) == 140, "colorspace");
MXC_STATIC_ASSERT(sizeof(FbFixScreenInfo) == 68, "FbFixScreenInfo size");
MXC_STATIC_ASSERT(offsetof(FbFixScreenInfo, smem_start) == 16, "smem_start");
MXC_STATIC_ASSERT(offsetof(FbFixScreenInfo, smem_len) == 20, "smem_len");
MXC_STATIC_ASSERT(offsetof(FbFixScreenInfo, line_length) == 44, "line_length");
MXC_STATIC_ASSERT(sizeof(LocalAlphaRequest) == 16, "LocalAlphaRequest");
MXC_STATIC_ASSERT(sizeof(ColorKeyRequest) == 8, "ColorKeyRequest");
MXC_STATIC_ASSERT(sizeof(GlobalAlphaRequest) == 8, "GlobalAlphaRequest");
MXC_STATIC_ASSERT(sizeof(FbOverlayPos) == 4, "FbOverlayPos");
#undef MXC_STATIC_ASSERT

#endif /* MXC_DISPLAY_H */
