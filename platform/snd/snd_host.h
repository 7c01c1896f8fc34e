// Host-side view of the simulated sound driver, for tests and benchmarks of the host layer.
// The system's code never includes this header: it reaches the driver by service calls only.
#pragma once

#include <cstdint>
#include <string>

namespace qovhost::snd {

// Capabilities the device reports and accepts. Read at every open from the instance file
// <ns_dir>/snd/caps, then from $QOV_SND_CAPS (keys given there win); see README.md.
struct Caps {
    uint32_t formats = 0x4445;          // S8, S16_LE, S24_LE, S32_LE, S24_3LE
    int32_t rate_min = 8000, rate_max = 192000;
    int32_t channels_min = 1, channels_max = 8;
    uint32_t buffer_time_min = 1000, buffer_time_max = 2000000;   // us
    uint32_t period_time_min = 1000, period_time_max = 1000000;   // us
};
// Parses "key=value" items separated by blanks, commas, semicolons or newlines into CAPS.
// Unknown keys and bad values are reported on stderr and leave CAPS unchanged for that key.
// Returns false when any item was refused.
bool parse_caps(const std::string &text, Caps &caps);
// The capabilities the next open will use.
Caps current_caps();

// What the open device (or the last one closed) has done.
struct Stats {
    bool open = false;
    int state = 0;                      // see State in snd.cpp: 0 open, 1 setup, 2 prepared, 3 running, 4 xrun
    uint32_t format = 0, rate = 0, channels = 0;
    uint32_t buffer_size = 0, period_size = 0;          // frames
    uint32_t start_threshold = 0, avail_min = 0;        // frames
    uint64_t played = 0;                // frames consumed since the hardware parameters were installed
    uint64_t written = 0;               // frames taken by writes since then
    uint32_t xruns = 0;                 // underruns since then
    uint32_t prepares = 0;              // prepare calls since then
};
Stats stats();

// Path of the capture file: $QOV_SND_CAPTURE; empty (nothing is captured) when it is not set.
std::string capture_path();

} // namespace qovhost::snd
