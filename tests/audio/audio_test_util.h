// Helpers of the audio tests: GStreamer with the qovsnd plugin registered in-process, bus
// messages, WAV files and the driver's request log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "audio/gstqovsndplugin.h"
#include "host.h"

namespace qovtest {

// Gives the audio tests a common setup and three ways to observe a run: messages left on a bus,
// sound stored in a WAV file, and calls logged for the sound driver. Call init_gst before using
// GStreamer; read_wav and snd_calls need only their files. Results are plain copies that stay
// valid after the message or file is gone.
inline void init_gst()
{
    // The static initialiser runs once per process, so the plugin is registered a single time and
    // a failure is remembered for later calls.
    static bool done = [] {
        gst_init(nullptr, nullptr);
        const GstPluginDesc &d = gst_plugin_desc_qovsnd;
        return gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init,
                                          d.version, d.license, d.source, d.package, d.origin) != FALSE;
    }();
    ASSERT_TRUE(done);
}

struct BusMsg {
    GstMessageType type;
    GQuark domain = 0;
    int code = 0;
    std::string text, debug;
};

// Pops every message on BUS.
inline std::vector<BusMsg> drain(GstBus *bus)
{
    std::vector<BusMsg> out;
    // Popping does not wait: a message posted after the bus runs empty is missed.
    while (GstMessage *m = gst_bus_pop(bus)) {
        BusMsg b{GST_MESSAGE_TYPE(m)};
        GError *err = nullptr;
        gchar *dbg = nullptr;
        if (b.type == GST_MESSAGE_ERROR)
            gst_message_parse_error(m, &err, &dbg);
        else if (b.type == GST_MESSAGE_WARNING)
            gst_message_parse_warning(m, &err, &dbg);
        // Only errors and warnings set err; other messages are removed from the bus without being
        // returned.
        if (err) {
            b.domain = err->domain;
            b.code = err->code;
            b.text = err->message ? err->message : "";
            b.debug = dbg ? dbg : "";
            g_error_free(err);
            g_free(dbg);
            out.push_back(b);
        }
        gst_message_unref(m);
    }
    return out;
}

// The debug text of a GStreamer message ends with the text given to the macro, after the
// source location ("file(line): function (): /element:\n...").
inline std::string debug_tail(const std::string &d)
{
    size_t nl = d.rfind('\n');
    return nl == std::string::npos ? d : d.substr(nl + 1);
}

struct Wav {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint32_t declared = 0;   // data size in the header
    std::vector<uint8_t> data;
};

inline bool read_wav(const std::string &path, Wav &w)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t o) { return uint16_t(b[o] | b[o + 1] << 8); };
    // The top byte is widened before the shift, since 128 or more shifted by 24 would not fit a
    // signed int.
    auto u32 = [&](size_t o) { return uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24); };
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4))
        return false;
    size_t pos = 12;
    bool fmt = false;
    while (pos + 8 <= b.size()) {
        uint32_t len = u32(pos + 4);
        if (!memcmp(b.data() + pos, "fmt ", 4) && pos + 8 + 16 <= b.size()) {
            w.format = u16(pos + 8);
            w.channels = u16(pos + 10);
            w.rate = u32(pos + 12);
            w.bits = u16(pos + 22);
            fmt = true;
        } else if (!memcmp(b.data() + pos, "data", 4)) {
            w.declared = len;
            // Clamps to what the file holds: if the header declares 1000 bytes and 600 follow,
            // data gets 600 while declared stays 1000.
            size_t n = std::min<size_t>(len, b.size() - pos - 8);
            w.data.assign(b.begin() + pos + 8, b.begin() + pos + 8 + n);
            // Fails when no format chunk came before the data.
            return fmt;
        }
        // Chunks are padded to even length, so a 5-byte body advances 14 bytes: 8 of header, 5 of
        // body, 1 of padding.
        pos += 8 + len + (len & 1);
    }
    return false;
}

// Calls of the sound driver from the request log: function number and result.
struct Call {
    int fn;
    long result;
};

inline std::vector<Call> snd_calls(const std::string &log)
{
    std::vector<Call> out;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string pid, dev, fn, arg;
        long res = 0;
        // Lines with fewer than five fields, a non-numeric result or another device are skipped.
        // The function number is read as hexadecimal, so 1f gives 31, but the result as decimal.
        if (s >> pid >> dev >> fn >> arg >> res && dev == "snd")
            out.push_back({int(std::stol(fn, nullptr, 16)), res});
    }
    return out;
}

} // namespace qovtest
