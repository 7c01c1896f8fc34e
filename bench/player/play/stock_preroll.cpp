// The stock pipeline's preroll, for the play benchmark to pair with: reads a media path per line
// on standard input, builds
//   filesrc ! qtdemux name=d  d. ! queue ! avdec_h264 ! videoconvert ! videoscale !
//     video/x-raw,format=BGR,width=1280,height=720 ! fakesink   d. ! queue ! faad ! audioconvert ! fakesink
// and answers with the milliseconds from the build to the end of its preroll (PAUSED reached),
// or -1. A plain GStreamer program: it links nothing of the system.
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

double preroll_ms(const std::string &file)
{
    const auto t0 = std::chrono::steady_clock::now();
    const std::string desc = "filesrc location=\"" + file +
                             "\" ! qtdemux name=d d. ! queue ! avdec_h264 ! videoconvert ! videoscale ! "
                             "video/x-raw,format=BGR,width=1280,height=720 ! fakesink "
                             "d. ! queue ! faad ! audioconvert ! fakesink";
    GstElement *pipe = gst_parse_launch(desc.c_str(), nullptr);
    if (!pipe)
        return -1;
    double ms = -1;
    if (gst_element_set_state(pipe, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
        gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS)
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
    return ms;
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        printf("%.3f\n", preroll_ms(line));
        fflush(stdout);
    }
    return 0;
}
