/* Hardware buffer pool: physically contiguous frame memory, one pool per process. */
#ifndef HWBUFFER_ALLOCATOR_H
#define HWBUFFER_ALLOCATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HwBuffer HwBuffer;

/* Returns a handle and fills the physical and processor addresses of SIZE bytes, or NULL and
 * leaves them untouched. UNUSED is passed as 0 by every caller. */
HwBuffer *mfw_new_hw_buffer(int size, uint32_t *paddr, void **vaddr, int unused);
/* Gives a buffer back; NULL is ignored. */
void mfw_free_hw_buffer(HwBuffer *buf);
/* Gives every zone back; runs at process exit. */
void hwbuffer_deconstructor(void);

#ifdef __cplusplus
}
#endif

#endif
