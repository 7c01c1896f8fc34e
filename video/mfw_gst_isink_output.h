/* Output selection of the display sink, written by the engine and read at every frame. */
#ifndef MFW_GST_ISINK_OUTPUT_H
#define MFW_GST_ISINK_OUTPUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_fb_num;   /* frame buffer 0 to 3, default 1 */
extern int32_t g_ipu_num;  /* image processing unit 0 or 1, default 0 */

#ifdef __cplusplus
}
#endif

#endif
