// Helpers of the decoder tests: GStreamer with the demuxer change and the vpuhw plugin, pipelines
// run to their end, decoded pictures gathered as packed I420.
#pragma once

#include "framework/qtdemux/qtdemux_h264.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" GstPluginDesc gst_plugin_desc_vpuhw;

inline void vpu_test_init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    gst_init(nullptr, nullptr);
    qov_qtdemux_h264_install();
    const GstPluginDesc &d = gst_plugin_desc_vpuhw;
    gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init, d.version,
                               d.license, d.source, d.package, d.origin);
}

inline std::string media(const char *name)
{
    return std::string(QOV_MEDIA_DIR) + "/" + name;
}

struct Picture {
    GstClockTime pts;
    std::vector<uint8_t> i420; // packed, I420 layout of GstVideoInfo
    uint32_t paddr;            // GstBufMeta's address, 0 when none
};

struct RunResult {
    bool eos = false;
    std::string error;
    int width = 0, height = 0;
    std::string format;
    std::vector<Picture> pics;
    const GstBuffer *last = nullptr; // last buffer handed off
};

// Copies a decoded buffer (I420 or NV12) into packed I420.
Picture to_picture(GstBuffer *buf, GstCaps *caps, RunResult *r);

// Runs DESC (which holds a fakesink named "out") until EOS or an error; ON_PLAYING runs once the
// pipeline plays (for seeks). Gathers every buffer that reaches "out".
// ON_BUILT runs on the pipeline before it starts.
RunResult run_pipeline(const std::string &desc, const std::function<void(GstElement *)> &on_paused = {},
                       int timeout_s = 60, const std::function<void(GstElement *)> &on_built = {});

// Decodes FILE with the stock demuxer, h264parse and avdec_h264 in a separate gst-launch-1.0
// process (the demuxer change is not in it); returns the packed I420 pictures, or empty on failure.
std::vector<std::vector<uint8_t>> reference_decode(const std::string &file, int width, int height);
