// H.264 in start-code form out of the MP4 demuxer: the avcC codec data becomes start code, first
// SPS, start code, first PPS, and the 4-byte length prefixes of every sample become start codes
// in place.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the first SPS and the first PPS lie in an avcC payload (the box contents); a length of 0
// means the payload holds no complete one.
struct QtdemuxAvcc {
    size_t sps_off = 0, sps_len = 0;
    size_t pps_off = 0, pps_len = 0;
    unsigned length_size = 4; // bytes of the samples' length prefixes
};

// Reads an avcC payload without reading outside it. False when it is not one (shorter than the
// fixed fields or not configuration version 1).
bool qtdemux_h264_parse_avcc(const uint8_t *payload, size_t len, QtdemuxAvcc *out);
// Size of the start-code codec data for A: 4 + SPS + 4 + PPS, leaving out a missing one.
size_t qtdemux_h264_codec_data_size(const QtdemuxAvcc &a);
// Writes it into OUT (qtdemux_h264_codec_data_size bytes).
void qtdemux_h264_write_codec_data(const uint8_t *payload, const QtdemuxAvcc &a, uint8_t *out);
// Overwrites the 4-byte length prefixes of a sample with start codes, in place, when its first
// byte is 0. The walk stops at a prefix whose length reaches or passes the end (that prefix is
// still replaced) and leaves a tail of 1 to 3 bytes alone. Returns the prefixes replaced.
size_t qtdemux_h264_convert_sample(uint8_t *data, size_t size);

// Installs the change on the demuxer's class (loading its plugin when needed); a class that is not
// what the change expects is reported with a warning that names the demuxer seam.
extern "C" void qov_qtdemux_h264_install(void);
// Why the change is not in place as expected, or nullptr when it is.
extern "C" const char *qov_qtdemux_h264_problem(void);
// Source pads that the change's handler has seen added, in all demuxers of the process.
extern "C" unsigned qov_qtdemux_h264_pads_seen(void);
