// The demuxer's H.264 change on real buffers through the installed qtdemux, with small MP4 files
// made here: codec data, samples, AAC left alone, conversion in place.
#include "framework/qtdemux/qtdemux_h264.h"

#include <filesystem>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- a minimal MP4 writer -----------------------------------------------------------------
void put32(Bytes &b, uint32_t v)
{
    // MP4 stores numbers with the high byte first: 0x10000 becomes 00 01 00 00. The counter has to
    // be signed, since the loop ends when it falls below zero.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void append(Bytes &b, const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
Bytes box(const char *type, const Bytes &payload)
{
    Bytes b;
    // The size field counts itself and the four type letters, hence the 8; an empty payload gives
    // a box of size 8.
    put32(b, static_cast<uint32_t>(payload.size() + 8));
    b.insert(b.end(), type, type + 4);
    append(b, payload);
    return b;
}
// A box that opens with a version in the top byte and flags in the other three. Every caller here
// passes version 0, which fixes the 32-bit field layouts used below.
Bytes full(const char *type, uint32_t vflags, const Bytes &payload)
{
    Bytes p;
    put32(p, vflags);
    append(p, payload);
    return box(type, p);
}
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Describes all samples as one chunk: a single sample entry, each sample lasting one tick, and
// each size listed. chunk_offset counts from the start of the file, and the samples must lie there
// back to back in the order of the list.
Bytes stbl(const Bytes &entry, const std::vector<Bytes> &samples, uint32_t chunk_offset)
{
    Bytes stsd, stts, stsc, stsz, stco;
    put32(stsd, 1);
    append(stsd, entry);
    put32(stts, 1);
    put32(stts, static_cast<uint32_t>(samples.size()));
    put32(stts, 1);
    put32(stsc, 1);
    put32(stsc, 1);
    put32(stsc, static_cast<uint32_t>(samples.size()));
    put32(stsc, 1);
    put32(stsz, 0);
    put32(stsz, static_cast<uint32_t>(samples.size()));
    for (const Bytes &s : samples)
        put32(stsz, static_cast<uint32_t>(s.size()));
    put32(stco, 1);
    put32(stco, chunk_offset);
    Bytes p;
    append(p, full("stsd", 0, stsd));
    append(p, full("stts", 0, stts));
    append(p, full("stsc", 0, stsc));
    append(p, full("stsz", 0, stsz));
    append(p, full("stco", 0, stco));
    return box("stbl", p);
}

Bytes trak(uint32_t id, bool video, uint32_t timescale, const Bytes &entry, const std::vector<Bytes> &samples,
           uint32_t chunk_offset)
{
    Bytes tkhd = zeros(8);
    put32(tkhd, id);
    append(tkhd, zeros(4));
    // The duration here is in movie ticks of 1/1000 s, unlike the one in mdhd: 5 samples at 25 per
    // second give 5 * 1000 / 25 = 200.
    put32(tkhd, static_cast<uint32_t>(samples.size()) * 1000 / timescale);
    append(tkhd, zeros(8 + 2 + 2));
    put16(tkhd, video ? 0 : 0x0100);
    append(tkhd, zeros(2));
    for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        put32(tkhd, m);
    put32(tkhd, video ? 64u << 16 : 0);
    put32(tkhd, video ? 48u << 16 : 0);
    Bytes mdhd = zeros(8);
    put32(mdhd, timescale);
    put32(mdhd, static_cast<uint32_t>(samples.size()));
    put16(mdhd, 0x55c4);
    put16(mdhd, 0);
    Bytes hdlr = zeros(4);
    const char *h = video ? "vide" : "soun";
    hdlr.insert(hdlr.end(), h, h + 4);
    append(hdlr, zeros(12 + 1));
    Bytes dref;
    put32(dref, 1);
    append(dref, full("url ", 1, {}));
    Bytes minf;
    append(minf, video ? full("vmhd", 1, zeros(8)) : full("smhd", 0, zeros(4)));
    append(minf, box("dinf", full("dref", 0, dref)));
    append(minf, stbl(entry, samples, chunk_offset));
    Bytes mdia;
    append(mdia, full("mdhd", 0, mdhd));
    append(mdia, full("hdlr", 0, hdlr));
    append(mdia, box("minf", minf));
    Bytes t;
    append(t, full("tkhd", 3, tkhd));
    append(t, box("mdia", mdia));
    return box("trak", t);
}

// The sample entry of an H.264 track, 64 by 48 pixels, with the avcC box inside. The fourcc is the
// caller's: avc1 keeps the parameter sets in the avcC, avc3 allows them in the samples.
Bytes avc_entry(const char *fourcc, const Bytes &avcc)
{
    Bytes e = zeros(6);
    put16(e, 1);
    append(e, zeros(16));
    put16(e, 64);
    put16(e, 48);
    put32(e, 0x00480000);
    put32(e, 0x00480000);
    append(e, zeros(4));
    put16(e, 1);
    append(e, zeros(32));
    put16(e, 0x18);
    put16(e, 0xffff);
    append(e, box("avcC", avcc));
    return box(fourcc, e);
}

Bytes mp4a_entry()
{
    Bytes e = zeros(6);
    put16(e, 1);
    append(e, zeros(8));
    put16(e, 2);
    put16(e, 16);
    append(e, zeros(4));
    // The rate is in 16.16 fixed point. It needs the unsigned constant, as 44100 << 16 does not
    // fit a signed 32-bit int.
    put32(e, 44100u << 16);
    // esds: ES descriptor, decoder config (AAC, audio stream), AAC LC 44100 Hz stereo
    Bytes dcd = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x02, 0x12, 0x10};
    // Each descriptor is a tag, a length and a body, built from the inside out so that the lengths
    // come from the parts: 17 bytes of decoder config make an outer length of 25. One length byte
    // is enough below 128.
    Bytes esd = {0, 1, 0, 0x04, static_cast<uint8_t>(dcd.size())};
    append(esd, dcd);
    append(esd, {0x06, 0x01, 0x02});
    Bytes es = {0x03, static_cast<uint8_t>(esd.size())};
    append(es, esd);
    append(e, full("esds", 0, es));
    return box("mp4a", e);
}

// A file with one H.264 track (and an AAC track when AUDIO is not empty).
std::string write_mp4(const char *fourcc, const Bytes &avcc, const std::vector<Bytes> &video,
                      const std::vector<Bytes> &audio)
{
    Bytes ftyp;
    const char *brands = "isom\0\0\2\0isomavc1";
    ftyp.insert(ftyp.end(), brands, brands + 16);
    Bytes file = box("ftyp", ftyp);
    Bytes mdat;
    for (const Bytes &s : video)
        append(mdat, s);
    for (const Bytes &s : audio)
        append(mdat, s);
    const auto vofs = static_cast<uint32_t>(file.size() + 8);
    size_t vbytes = 0;
    for (const Bytes &s : video)
        vbytes += s.size();
    append(file, box("mdat", mdat));
    Bytes mvhd = zeros(8);
    put32(mvhd, 1000);
    put32(mvhd, static_cast<uint32_t>(video.size()) * 40);
    put32(mvhd, 0x10000);
    put16(mvhd, 0x100);
    append(mvhd, zeros(10));
    for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        put32(mvhd, m);
    append(mvhd, zeros(24));
    put32(mvhd, 3);
    Bytes moov = full("mvhd", 0, mvhd);
    append(moov, trak(1, true, 25, avc_entry(fourcc, avcc), video, vofs));
    if (!audio.empty())
        append(moov, trak(2, false, 44100 / 1024, mp4a_entry(), audio, vofs + static_cast<uint32_t>(vbytes)));
    append(file, box("moov", moov));
    std::string path = (std::filesystem::temp_directory_path() / "qov-h264-XXXXXX").string();
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    return path;
}

// ---- running the demuxer ------------------------------------------------------------------
struct Out {
    std::vector<Bytes> video, audio;
    GstCaps *caps = nullptr; // of the video pad, as downstream received them
    bool in_place = true;    // every video sample left the demuxer at the address it was read to
    std::string error;
    // Releases the caps reference taken in on_video(). An Out must not be copied, or both copies
    // would release it.
    ~Out()
    {
        if (caps)
            gst_caps_unref(caps);
    }
};

// Carries what the callbacks share: the probe on the demuxer's video pad fills before, and the
// handoff handler compares against it.
struct Run {
    Out *out;
    std::map<const GstBuffer *, const void *> before; // data address when the demuxer pushed it
};

Bytes bytes_of(GstBuffer *b)
{
    Bytes v(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, v.data(), v.size());
    return v;
}

// The address is only good for comparison, as the buffer is unmapped again before it is returned.
const void *data_of(GstBuffer *b)
{
    GstMapInfo m;
    if (!gst_buffer_map(b, &m, GST_MAP_READ))
        return nullptr;
    const void *p = m.data;
    gst_buffer_unmap(b, &m);
    return p;
}

GstPadProbeReturn record_before(GstPad *, GstPadProbeInfo *info, gpointer user)
{
    auto *run = static_cast<Run *>(user);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    run->before[b] = data_of(b);
    return GST_PAD_PROBE_OK;
}

void on_pad(GstElement *, GstPad *pad, gpointer user)
{
    // Connected handlers run before the change's class handler: this probe sees the sample first.
    if (g_str_has_prefix(GST_PAD_NAME(pad), "video"))
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_before, user, nullptr);
}

// A sample counts as converted in place when the sink gets the very buffer the probe saw, with its
// data at the same address. A copy shows up as an unknown buffer or as a moved address.
void on_video(GstElement *, GstBuffer *b, GstPad *pad, gpointer user)
{
    auto *run = static_cast<Run *>(user);
    run->out->video.push_back(bytes_of(b));
    auto it = run->before.find(b);
    if (it == run->before.end() || it->second != data_of(b))
        run->out->in_place = false;
    if (!run->out->caps)
        run->out->caps = gst_pad_get_current_caps(pad);
}

void on_audio(GstElement *, GstBuffer *b, GstPad *, gpointer user)
{
    static_cast<Run *>(user)->out->audio.push_back(bytes_of(b));
}

// Runs the file at path through filesrc, qtdemux and a fakesink per track, fills out and deletes
// the file, so each call needs a newly written one. A pipeline error or a time-out is only noted
// in out->error; the tests must check it before they look at the samples.
void demux(const std::string &path, bool audio, Out *out)
{
    // The queues give each sink its own thread; without them the demuxer's thread would block in
    // the first sink that waits for its preroll and not get to feed the other. sync=false drops
    // the pacing by time stamps.
    std::string desc = "filesrc location=" + path + " ! qtdemux name=d d.video_0 ! queue ! fakesink name=v sync=false signal-handoffs=true";
    if (audio)
        desc += " d.audio_0 ! queue ! fakesink name=a sync=false signal-handoffs=true";
    GstElement *pipe = gst_parse_launch(desc.c_str(), nullptr);
    ASSERT_NE(pipe, nullptr);
    Run run{out, {}};
    GstElement *d = gst_bin_get_by_name(GST_BIN(pipe), "d");
    g_signal_connect(d, "pad-added", G_CALLBACK(on_pad), &run);
    GstElement *v = gst_bin_get_by_name(GST_BIN(pipe), "v");
    g_signal_connect(v, "handoff", G_CALLBACK(on_video), &run);
    GstElement *a = audio ? gst_bin_get_by_name(GST_BIN(pipe), "a") : nullptr;
    if (a)
        g_signal_connect(a, "handoff", G_CALLBACK(on_audio), &run);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!m || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        out->error = m ? "error" : "timeout";
    if (m)
        gst_message_unref(m);
    // Stops the streaming threads before run goes away, which lives on this stack and is used by
    // the callbacks.
    gst_element_set_state(pipe, GST_STATE_NULL);
    for (GstElement *e : {d, v, a})
        if (e)
            gst_object_unref(e);
    gst_object_unref(bus);
    gst_object_unref(pipe);
    unlink(path.c_str());
}

// Installs the change once for the whole suite, after GStreamer is initialised and before the
// first pipeline is built.
class H264Demux : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        qov_qtdemux_h264_install();
    }
};

// Counts up from first and wraps after 0xff, so a byte moved or lost inside a unit shows in the
// comparison.
Bytes seq(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// avcC: version 1, high profile (100), no constraints, level 3.1, 4-byte prefixes, the SPS list
// and the PPS list.
Bytes avcc(const std::vector<Bytes> &sps, const std::vector<Bytes> &pps, uint8_t length_size_minus1 = 3)
{
    Bytes b = {1, 100, 0, 31, static_cast<uint8_t>(0xfc | length_size_minus1), static_cast<uint8_t>(0xe0 | sps.size())};
    for (const Bytes &s : sps) {
        put16(b, static_cast<uint16_t>(s.size()));
        append(b, s);
    }
    b.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes &p : pps) {
        put16(b, static_cast<uint16_t>(p.size()));
        append(b, p);
    }
    return b;
}

Bytes nal(uint32_t len, uint8_t first)
{
    Bytes b;
    put32(b, len);
    append(b, seq(len, first));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        append(b, p);
    return b;
}

// Writes 00 00 00 01 over the length prefix at each given offset, so the size stays the same. Four
// bytes must be there from each offset on.
Bytes with_start_codes(Bytes b, std::initializer_list<size_t> at)
{
    for (size_t p : at) {
        b[p] = 0;
        b[p + 1] = 0;
        b[p + 2] = 0;
        b[p + 3] = 1;
    }
    return b;
}

TEST_F(H264Demux, SamplesGetStartCodesInPlace)
{
    struct Case {
        const char *what;
        Bytes in, out;
    };
    const Bytes five = nal(5, 0x65);
    // Each unit takes its prefix plus its bytes: 4 + 2 = 6, then 6 + 4 + 300 = 310, then 310 + 4 +
    // 7 = 321. So the prefixes lie at 0, 6 and 310.
    const Bytes three = cat({nal(2, 0x41), nal(300, 0x01), nal(7, 0x21)});
    const Bytes big = cat({{0x01, 0x00, 0x00, 0x00}, seq(16, 0x65)}); // claims 16 MiB: first byte not 0
    // The last prefix claims 9 bytes where 2 are left. It is still replaced, and the walk ends
    // there; a tail too short for a prefix, as in the next sample, is left alone.
    const Bytes overlong = cat({nal(2, 0x41), {0, 0, 0, 9, 0xcc, 0xdd}});
    const Bytes ragged = cat({nal(2, 0x41), {0, 0}});
    const std::vector<Case> cases = {
        {"one unit of 5 bytes", five, with_start_codes(five, {0})},
        {"units of 2, 300 and 7 bytes", three, with_start_codes(three, {0, 6, 310})},
        {"first unit of 16 MiB or more", big, big},
        {"last prefix past the end", overlong, with_start_codes(overlong, {0, 6})},
        {"tail of 2 bytes", ragged, with_start_codes(ragged, {0})},
    };
    ASSERT_EQ(three.size(), 321u);
    std::vector<Bytes> samples;
    for (const Case &c : cases)
        samples.push_back(c.in);
    // AAC samples stay as they are, also when their first byte is 0.
    std::vector<Bytes> aac = {{0, 0, 0, 5, 1, 2, 3, 4, 5}, {0x21, 0x10, 0x04}};
    Out out;
    demux(write_mp4("avc1", avcc({seq(25, 0x67)}, {seq(4, 0x68)}), samples, aac), true, &out);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.video.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(out.video[i], cases[i].out) << cases[i].what;
    EXPECT_TRUE(out.in_place) << "a sample was copied";
    EXPECT_EQ(out.audio, aac);
}

TEST_F(H264Demux, Avc3SamplesAreConvertedToo)
{
    const Bytes s = cat({nal(10, 0x67), nal(4, 0x68), nal(20, 0x65)});
    Out out;
    // This avcC holds no parameter sets; they travel in the sample as units of 10 and 4 bytes and
    // get start codes like the picture unit, at 0, 14 and 22.
    demux(write_mp4("avc3", avcc({}, {}), {s}, {}), false, &out);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0], with_start_codes(s, {0, 14, 22}));
    ASSERT_NE(out.caps, nullptr);
    const GstStructure *st = gst_caps_get_structure(out.caps, 0);
    EXPECT_STREQ(gst_structure_get_string(st, "stream-format"), "avc3");
    EXPECT_FALSE(gst_structure_has_field(st, "codec_data")) << "no parameter set in the avcC";
}

TEST_F(H264Demux, CodecDataBecomesStartCodeSpsAndPps)
{
    const Bytes sps = seq(25, 0x67), pps = seq(4, 0x68), pps2 = seq(6, 0x68);
    const Bytes two_sps = seq(9, 0x67);
    Bytes truncated = avcc({sps}, {pps});
    truncated.resize(truncated.size() - 1); // the PPS runs past the payload
    struct Case {
        const char *what;
        Bytes avcc;
        Bytes codec_data; // empty: no field
    };
    // At most one SPS and one PPS are kept, each behind its own start code: 4 + 25 + 4 + 4 = 37
    // bytes in the first case.
    const std::vector<Case> cases = {
        {"S 25, P 4", avcc({sps}, {pps}), cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps})},
        {"two PPS: the first one", avcc({sps}, {pps, pps2}), cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps})},
        {"two SPS: the first one and the PPS", avcc({sps, two_sps}, {pps}), cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps})},
        {"PPS past the payload: the SPS alone", truncated, cat({{0, 0, 0, 1}, sps})},
        {"no parameter set", avcc({}, {}), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Out out;
        demux(write_mp4("avc1", c.avcc, {nal(5, 0x65)}, {}), false, &out);
        ASSERT_EQ(out.error, "");
        ASSERT_NE(out.caps, nullptr);
        const GstStructure *st = gst_caps_get_structure(out.caps, 0);
        // The format still reads avc although the data now has start codes, and profile and level
        // still match the avcC's bytes 100 and 31, even when it lists no parameter set.
        EXPECT_STREQ(gst_structure_get_string(st, "stream-format"), "avc");
        EXPECT_STREQ(gst_structure_get_string(st, "alignment"), "au");
        EXPECT_STREQ(gst_structure_get_string(st, "profile"), "high");
        EXPECT_STREQ(gst_structure_get_string(st, "level"), "3.1");
        const GValue *v = gst_structure_get_value(st, "codec_data");
        if (c.codec_data.empty()) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bytes_of(gst_value_get_buffer(v)), c.codec_data);
        ASSERT_EQ(out.video.size(), 1u);
        EXPECT_EQ(out.video[0], with_start_codes(nal(5, 0x65), {0}));
    }
}

TEST_F(H264Demux, ShortLengthPrefixesAreLeftAlone)
{
    // 2-byte prefixes cannot become 4-byte start codes in place: the samples pass unchanged.
    const Bytes s = {0, 3, 0x65, 1, 2, 0, 2, 0x41, 9};
    Out out;
    demux(write_mp4("avc1", avcc({seq(8, 0x67)}, {seq(4, 0x68)}, 1), {s}, {}), false, &out);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0], s);
}

TEST_F(H264Demux, CodecDataAndSamplesChangeTogetherOrNotAtAll)
{
    // Codec data that is not a version-1 avcC with 4-byte prefixes is left as it is, and so are
    // the samples: the decoder never gets start-code samples behind unconverted codec data.
    const Bytes sps = seq(12, 0x67), pps = seq(4, 0x68);
    Bytes version0 = avcc({sps}, {pps});
    version0[0] = 0;
    Bytes version2 = avcc({sps}, {pps});
    version2[0] = 2;
    const Bytes start_codes = cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps});
    struct Case {
        const char *what;
        Bytes codec_data;
        Bytes sample;
    };
    const std::vector<Case> cases = {
        {"version 0", version0, nal(9, 0x65)},
        {"version 2", version2, nal(9, 0x65)},
        {"already start codes, start-code samples", start_codes, cat({{0, 0, 0, 1}, seq(11, 0x65)})},
        {"2-byte prefixes", avcc({sps}, {pps}, 1), Bytes{0, 3, 0x65, 1, 2, 0, 2, 0x41, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Out out;
        demux(write_mp4("avc1", c.codec_data, {c.sample}, {}), false, &out);
        ASSERT_EQ(out.error, "");
        ASSERT_NE(out.caps, nullptr);
        const GValue *v = gst_structure_get_value(gst_caps_get_structure(out.caps, 0), "codec_data");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bytes_of(gst_value_get_buffer(v)), c.codec_data);
        ASSERT_EQ(out.video.size(), 1u);
        EXPECT_EQ(out.video[0], c.sample);
    }
}

unsigned own_handler_calls;
void own_pad_added(GstElement *, GstPad *)
{
    own_handler_calls++;
}

TEST_F(H264Demux, AClassHandlerOfTheDemuxerIsChainedAndReported)
{
    // A demuxer class that brings a pad_added handler of its own (here put in place by the
    // test): the change reports it, runs it first and still converts.
    GType type = g_type_from_name("GstQTDemux");
    ASSERT_NE(type, 0u);
    auto *klass = static_cast<GstElementClass *>(g_type_class_ref(type));
    ASSERT_EQ(qov_qtdemux_h264_problem(), nullptr);
    auto *installed = klass->pad_added;
    klass->pad_added = own_pad_added;
    ASSERT_NE(qov_qtdemux_h264_problem(), nullptr) << "a replaced handler goes unnoticed";
    qov_qtdemux_h264_install();
    ASSERT_NE(qov_qtdemux_h264_problem(), nullptr);
    EXPECT_NE(std::string(qov_qtdemux_h264_problem()).find("of its own"), std::string::npos);
    EXPECT_EQ(klass->pad_added, installed);
    qov_qtdemux_h264_install(); // a second install changes nothing
    EXPECT_EQ(klass->pad_added, installed);

    const Bytes sps = seq(25, 0x67), pps = seq(4, 0x68);
    own_handler_calls = 0;
    Out out;
    demux(write_mp4("avc1", avcc({sps}, {pps}), {nal(5, 0x65)}, {}), false, &out);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(own_handler_calls, 2u) << "the class's own handler runs once per pad (sink and video)";
    ASSERT_NE(out.caps, nullptr);
    const GValue *v = gst_structure_get_value(gst_caps_get_structure(out.caps, 0), "codec_data");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bytes_of(gst_value_get_buffer(v)), cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}));
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0], with_start_codes(nal(5, 0x65), {0}));
    g_type_class_unref(klass);
}

TEST(H264Walk, EmptyAndShortBuffersStayUnchanged)
{
    // Under 4 bytes there is no room for a prefix, so nothing may be written and the result is 0;
    // ORing the bytes shows any change from zero.
    uint8_t none[1] = {0};
    EXPECT_EQ(qtdemux_h264_convert_sample(none, 0), 0u);
    for (size_t n = 1; n < 4; n++) {
        uint8_t b[3] = {0, 0, 0};
        EXPECT_EQ(qtdemux_h264_convert_sample(b, n), 0u);
        EXPECT_EQ(b[0] | b[1] | b[2], 0);
    }
}

} // namespace
