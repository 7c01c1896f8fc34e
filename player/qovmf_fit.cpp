// Video fitting: the requested area to the image processing unit, the picture fitted into it
// and the display sink's window.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "mxc/mxc_display.h"
#include "player/qovmf_qovplay.h"

// Scales by the larger of the two ratios so that both sides fit. A 1920 x 1080 picture in a 1280 x
// 800 area has ratios 1.5 and 1.35, giving 1280 x 720 at 40 pixels below the area's top.
void _qovmf_calc_resized_real(const qovmf_rect *area, qovmf_rect *out, int32_t sw, int32_t sh,
                              int32_t auto_fit)
{
    const int32_t aw = area->width;
    const int32_t ah = area->height;
    // The picture keeps its own size if it equals the area, or if it is smaller both ways and
    // enlarging is off.
    if ((aw > sw && ah > sh && auto_fit == 0) || (aw == sw && ah == sh)) {
        out->width = sw;
        out->height = sh;
    } else {
        double rw = (double)sw / aw;
        double rh = (double)sh / ah;
        double m = rw > rh ? rw : rh;
        if (!(m > 0)) {   // a picture without size from its caps
            m = 1;
        }
        out->width = (int32_t)(sw / m);
        out->height = (int32_t)(sh / m);
    }
    out->x = area->x + (aw - out->width) / 2;
    out->y = area->y + (ah - out->height) / 2;
}

void qovmf_calc_resized_area(qovmf_display_area *area, qovmf_rect *resized, int32_t video_width,
                             int32_t video_height)
{
    int fd = open("/dev/mxc_ipu", O_RDWR);
    if (fd >= 0) {
        MxcRect request{area->rect.x, area->rect.y, area->rect.width, area->rect.height};
        (void)ioctl(fd, MXC_IPU_REQ_AREA, &request);
        close(fd);
    }
    g_rect = area;

    int32_t sw = video_width;
    int32_t sh = video_height;
    if (area->rotate == 90 || area->rotate == 270) {
        sw = video_height;
        sh = video_width;
    }
    _qovmf_calc_resized_real(&area->rect, resized, sw, sh, area->auto_fit);
    resized->x &= ~7;
    resized->width &= ~7;
}

// Returns 1 for a known rotation even when there is no video sink, and 0 for any other angle,
// leaving the sink as it was.
int qovmf_gst_notify_display_area(qovmf_gst_obj *gst_obj, const qovmf_rect *rect, int32_t rotate)
{
    int code;
    switch (rotate) {
    case 0: code = 0; break;
    case 90: code = 4; break;
    case 180: code = 3; break;
    case 270: code = 7; break;
    default: return 0;
    }
    if (gst_obj->video_output)
        g_object_set(gst_obj->video_output, "axis-left", rect->x, "axis-top", rect->y, "disp-width",
                     rect->width, "disp-height", rect->height, "rotation", code, NULL);
    return 1;
}
