/* Display-area records of the playback engine, shared with the display sink. */
#ifndef QOVMF_AREA_H
#define QOVMF_AREA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A rectangle in pixels of the 1280 x 800 screen space. */
typedef struct qovmf_rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} qovmf_rect;

/* The requested display area: rectangle, rotation in degrees clockwise (0, 90, 180, 270) and
 * the enlarge-to-fit flag. */
typedef struct qovmf_display_area {
    qovmf_rect rect;
    int32_t rotate;
    int32_t auto_fit;
} qovmf_display_area;

/* The engine's requested area, published at the first fitting; NULL until then. Set by the
 * engine, defined in qovmf_area.cpp (library qov_area, which the engine and the display sink
 * link); the display sink reads its first four fields. */
extern qovmf_display_area *g_rect;

#ifdef __cplusplus
}
#endif

#endif
