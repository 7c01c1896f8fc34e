// Simulated sound driver behind the extended service call 0x15: PCM playback on a device that
// consumes frames at the sample rate (monotonic clock), with a queue of the buffer size, delay,
// underruns when starved, wait with time-out, try-again, configurable capabilities, fault
// injection ("snd") and, when $QOV_SND_CAPTURE asks for it, a WAV capture of what it plays,
// written as it is consumed.
#include "snd_host.h"

#include "host.h"
#include "parts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <snd/snddrv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tk/tkse.h>
#include <unistd.h>
#include <vector>

namespace qovhost::snd {

namespace {

using Clock = std::chrono::steady_clock;

// ---- formats ------------------------------------------------------------------------------

struct FormatDesc {
    uint32_t code;
    uint8_t width;   // bits of the container
    uint8_t depth;   // significant bits
    bool is_signed;
    bool big_endian;
};

// Samples of 24 bits come in two containers: width 32 pads each to four bytes, while the 3LE and
// 3BE forms pack them into three. Width divided by 8 gives the bytes per sample wherever sizes are
// computed.
constexpr FormatDesc kFormats[] = {
    {SNDDRV_PCM_FORMAT_S8, 8, 8, true, false},         {SNDDRV_PCM_FORMAT_U8, 8, 8, false, false},
    {SNDDRV_PCM_FORMAT_S16_LE, 16, 16, true, false},   {SNDDRV_PCM_FORMAT_S16_BE, 16, 16, true, true},
    {SNDDRV_PCM_FORMAT_U16_LE, 16, 16, false, false},  {SNDDRV_PCM_FORMAT_U16_BE, 16, 16, false, true},
    {SNDDRV_PCM_FORMAT_S24_LE, 32, 24, true, false},   {SNDDRV_PCM_FORMAT_S24_BE, 32, 24, true, true},
    {SNDDRV_PCM_FORMAT_U24_LE, 32, 24, false, false},  {SNDDRV_PCM_FORMAT_U24_BE, 32, 24, false, true},
    {SNDDRV_PCM_FORMAT_S32_LE, 32, 32, true, false},   {SNDDRV_PCM_FORMAT_S32_BE, 32, 32, true, true},
    {SNDDRV_PCM_FORMAT_U32_LE, 32, 32, false, false},  {SNDDRV_PCM_FORMAT_U32_BE, 32, 32, false, true},
    {SNDDRV_PCM_FORMAT_S24_3LE, 24, 24, true, false},  {SNDDRV_PCM_FORMAT_S24_3BE, 24, 24, true, true},
    {SNDDRV_PCM_FORMAT_U24_3LE, 24, 24, false, false}, {SNDDRV_PCM_FORMAT_U24_3BE, 24, 24, false, true},
};

// Matches one exact code, so zero or a combination of several format bits gives null. The result
// points into the constant table and stays valid for the life of the process.
const FormatDesc *find_format(uint32_t code)
{
    for (const auto &f : kFormats)
        if (f.code == code)
            return &f;
    return nullptr;
}

uint32_t build_linear_format(int32_t depth, int32_t width, int32_t is_unsigned, int32_t big_endian)
{
    // Byte order is ignored for 8-bit samples, which have none. Depth 24 with width 32, signed and
    // little-endian gives S24_LE; the same with width 24 gives S24_3LE. A combination outside the
    // table gives 0.
    for (const auto &f : kFormats)
        if (f.width == width && f.depth == depth && f.is_signed == (is_unsigned == 0) &&
            (width == 8 || f.big_endian == (big_endian != 0)))
            return f.code;
    return 0;
}

// ---- capabilities -------------------------------------------------------------------------

bool parse_int(const std::string &s, int64_t lo, int64_t hi, int64_t &out)
{
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" reads as 8. Trailing
    // characters, a value too large for strtoll or one outside the limits fail, and then the
    // output keeps its old value.
    long long v = strtoll(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

// Reads key=value items over the values already in the record, so keys that are absent keep theirs
// and a repeated key takes its last good value. A bad item makes the result false but does not
// stop the scan: good items before and after it still apply.
bool parse_caps(const std::string &in, Caps &caps)
{
    // '#' starts a comment that runs to the end of the line.
    std::string text;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '#')
            while (i < in.size() && in[i] != '\n')
                i++;
        // The newline that ended a comment is kept, so the items on either side of the comment
        // stay separate.
        if (i < in.size())
            text += in[i];
    }
    bool ok = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(" \t\r\n,;", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        // An item without "=" gets an empty value, which parse_int refuses, so a bare known key is
        // reported as a bad value.
        std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
        int64_t v = 0;
        bool good = true;
        auto i32 = [&](int32_t &f) { good = parse_int(val, INT32_MIN, INT32_MAX, v); if (good) f = int32_t(v); };
        auto u32 = [&](uint32_t &f) { good = parse_int(val, 0, UINT32_MAX, v); if (good) f = uint32_t(v); };
        if (key == "formats") u32(caps.formats);
        else if (key == "rate_min") i32(caps.rate_min);
        else if (key == "rate_max") i32(caps.rate_max);
        else if (key == "channels_min") i32(caps.channels_min);
        else if (key == "channels_max") i32(caps.channels_max);
        else if (key == "buffer_time_min") u32(caps.buffer_time_min);
        else if (key == "buffer_time_max") u32(caps.buffer_time_max);
        else if (key == "period_time_min") u32(caps.period_time_min);
        else if (key == "period_time_max") u32(caps.period_time_max);
        else {
            fprintf(stderr, "qov snd: unknown capability \"%s\"\n", key.c_str());
            ok = false;
            continue;
        }
        if (!good) {
            fprintf(stderr, "qov snd: bad value in \"%s\"\n", item.c_str());
            ok = false;
        }
    }
    return ok;
}

namespace {

std::string snd_dir()
{
    std::string d = ns_dir() + "/snd";
    mkdir(d.c_str(), 0755);
    return d;
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return s;
    char buf[1024];
    size_t n;
    // Reading stops at about 64 KiB, and the rest of a longer file is ignored. A missing file and
    // an empty one look the same to the caller: both give an empty string.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && s.size() < 65536)
        s.append(buf, n);
    fclose(f);
    return s;
}

} // namespace

Caps current_caps()
{
    // Three layers, weakest first: the defaults of the record, the caps file, then the environment
    // variable. Each overrides just the keys it names. Parse failures are only printed, so a typo
    // leaves the weaker layer's value in force.
    Caps c;
    std::string file = read_file(snd_dir() + "/caps");
    if (!file.empty())
        parse_caps(file, c);
    if (const char *e = getenv("QOV_SND_CAPS"))
        parse_caps(e, c);
    return c;
}

std::string capture_path()
{
    const char *e = getenv("QOV_SND_CAPTURE");
    return e ? e : "";
}

namespace {

// ---- capture ------------------------------------------------------------------------------

void put_le(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// WAV file of the played frames: 8-bit unsigned, 16, 24 (packed) or 32-bit signed
// little-endian; 24 significant bits in 32 are stored as 32-bit samples shifted up by 8.
class Capture {
public:
    void begin(const FormatDesc &fd, uint32_t rate, uint32_t channels)
    {
        std::lock_guard<std::mutex> l(m_);
        if (f_ && fd.code == format_ && rate == rate_ && channels == channels_ && path_ == capture_path()) {
            fseek(f_, 0, SEEK_END);
            return;
        }
        close_locked();
        path_ = capture_path();
        if (path_.empty())
            return;
        f_ = fopen(path_.c_str(), "wb+");
        if (!f_) {
            fprintf(stderr, "qov snd: cannot write capture %s: %s\n", path_.c_str(), strerror(errno));
            return;
        }
        fd_ = fd;
        format_ = fd.code;
        rate_ = rate;
        channels_ = channels;
        out_bytes_ = fd.width / 8;
        data_bytes_ = 0;
        since_header_ = 0;
        full_ = false;
        header_locked();
    }

    void write(const uint8_t *src, size_t frames)
    {
        std::lock_guard<std::mutex> l(m_);
        // After a failed open the file pointer is null, so playback goes on without a capture.
        if (!f_ || frames == 0 || full_)
            return;
        size_t in_bytes = fd_.width / 8;
        size_t samples = frames * channels_;
        size_t bytes = samples * out_bytes_;
        if (data_bytes_ + bytes > kMaxData) {
            fprintf(stderr, "qov snd: capture %s reached the WAV size limit; later sound is not captured\n",
                    path_.c_str());
            full_ = true;
            return;
        }
        // Samples already in the WAV layout are written unchanged: unsigned for 8 bits, signed
        // little-endian for packed 16, 24 and 32 bits. The rest are converted one by one below.
        bool native = !fd_.big_endian && fd_.depth == fd_.width && (fd_.width == 8 ? !fd_.is_signed : fd_.is_signed);
        if (native) {
            fwrite(src, 1, bytes, f_);
        } else {
            conv_.resize(bytes);
            for (size_t i = 0; i < samples; i++) {
                const uint8_t *p = src + i * in_bytes;
                uint32_t v = 0;
                for (size_t b = 0; b < in_bytes; b++)
                    v |= uint32_t(p[fd_.big_endian ? b : in_bytes - 1 - b]) << (8 * (in_bytes - 1 - b));
                uint32_t mask = fd_.depth == 32 ? 0xffffffffu : ((1u << fd_.depth) - 1);
                v &= mask;
                if (!fd_.is_signed)
                    v ^= 1u << (fd_.depth - 1);
                // Moves the sample's sign bit to bit 31 and shifts back arithmetically, which
                // extends the sign: at depth 24, 0xFFFFFF becomes -1.
                int32_t s = int32_t(v << (32 - fd_.depth)) >> (32 - fd_.depth);
                uint8_t *o = conv_.data() + i * out_bytes_;
                if (fd_.width == 8)
                    o[0] = uint8_t(s + 128);
                else if (fd_.width == 32 && fd_.depth == 24)
                    put_le(o, uint32_t(s) << 8, 4);
                else
                    put_le(o, uint32_t(s), out_bytes_);
            }
            fwrite(conv_.data(), 1, bytes, f_);
        }
        data_bytes_ += bytes;
        since_header_ += bytes;
        // Refreshing the sizes while playing means that a process that ends abruptly still leaves
        // a playable file, short by about a second at most. At 48000 Hz, 16-bit stereo the limit
        // is 192000 bytes. The header write moves the file position to byte 44, hence the seek
        // back to the end.
        if (since_header_ >= uint64_t(rate_) * channels_ * out_bytes_) { // about once a second
            header_locked();
            fseek(f_, 0, SEEK_END);
        }
    }

    // Writes the final sizes and flushes; later frames of the same format are appended.
    void finish()
    {
        std::lock_guard<std::mutex> l(m_);
        if (!f_)
            return;
        header_locked();
        fseek(f_, 0, SEEK_END);
    }

private:
    // The RIFF size field holds 36 plus the data bytes in 32 bits, so this is the largest data
    // size for which it does not wrap.
    static constexpr uint64_t kMaxData = 0xFFFFFFFFull - 36;

    // Rewrites the whole 44-byte header from the current counts. The caller must hold m_ and,
    // unless the data part is empty, must seek to the end before writing more samples.
    void header_locked()
    {
        uint8_t h[44];
        uint32_t bits = out_bytes_ * 8;
        memcpy(h, "RIFF", 4);
        put_le(h + 4, uint32_t(36 + data_bytes_), 4);
        memcpy(h + 8, "WAVEfmt ", 8);
        put_le(h + 16, 16, 4);
        put_le(h + 20, 1, 2);
        put_le(h + 22, channels_, 2);
        put_le(h + 24, rate_, 4);
        put_le(h + 28, rate_ * channels_ * out_bytes_, 4);
        put_le(h + 32, channels_ * out_bytes_, 2);
        put_le(h + 34, bits, 2);
        memcpy(h + 36, "data", 4);
        put_le(h + 40, uint32_t(data_bytes_), 4);
        fseek(f_, 0, SEEK_SET);
        fwrite(h, 1, sizeof h, f_);
        fflush(f_);
        since_header_ = 0;
    }

    void close_locked()
    {
        if (!f_)
            return;
        header_locked();
        fclose(f_);
        f_ = nullptr;
    }

    std::mutex m_;
    FILE *f_ = nullptr;
    std::string path_;
    FormatDesc fd_{};
    uint32_t format_ = 0, rate_ = 0, channels_ = 0, out_bytes_ = 2;
    uint64_t data_bytes_ = 0, since_header_ = 0;
    bool full_ = false;
    std::vector<uint8_t> conv_;
};

Capture g_capture;

// ---- records ------------------------------------------------------------------------------

constexpr uint32_t kHwMagic = 0x51534857;   // "QSHW"
// Marks a software parameter record filled by the driver's get call; the set calls refuse a record
// without it.
constexpr uint32_t kSwMagic = 0x51535357;   // "QSSW"

// Layout of snddrv_pcm_hw_params_t as this driver fills it.
struct Hw {
    // Written by get_hw_params and checked by hw_rec, so a record that was never filled in is
    // refused instead of having its memory read as choices.
    uint32_t magic;
    uint32_t formats;
    int32_t rate_min, rate_max;
    int32_t channels_min, channels_max;
    uint32_t buffer_time_min, buffer_time_max;
    uint32_t period_time_min, period_time_max;
    uint32_t format;        // 0: not chosen yet
    uint32_t channels;
    uint32_t rate;
    uint32_t buffer_time;   // us, 0: not asked for
    uint32_t period_time;
    uint32_t buffer_size;   // frames, set by set_hw_params
    uint32_t period_size;
};
// The record lives in memory the caller allocated with the public type's size, so it may be
// smaller than that type but never larger.
static_assert(sizeof(Hw) <= sizeof(snddrv_pcm_hw_params_t));

struct Sw {
    uint32_t start_threshold;
    uint32_t avail_min;
    uint32_t magic;
};
static_assert(sizeof(Sw) == sizeof(snddrv_pcm_sw_params_t));

// ---- the device ---------------------------------------------------------------------------

enum State { kOpen = 0, kSetup = 1, kPrepared = 2, kRunning = 3, kXrun = 4 };

// One open device. No thread plays the sound: calls run update first, which works out from the
// clock what should have been consumed by now. The mutex guards the fields that change after
// opening; caps is set before the device becomes reachable and then stays fixed. Capture has its
// own mutex, taken while this one is held.
struct Pcm {
    std::mutex m;
    std::condition_variable cv;
    Caps caps;
    int lock_fd = -1;
    State state = kOpen;
    const FormatDesc *fd = nullptr;
    // bpf is the bytes of one frame over all channels: 16-bit stereo gives 2 * 2 = 4.
    uint32_t rate = 0, channels = 0, bpf = 0;
    uint32_t buffer_size = 0, period_size = 0;
    uint32_t start_threshold = 1, avail_min = 1;
    std::vector<uint8_t> ring;
    uint64_t appl = 0, hw = 0;        // frames written / consumed, absolute
    uint64_t start_hw = 0;            // hw when the device started
    Clock::time_point t_start;
    Stats st;

    // The counters keep hw <= appl <= hw + buffer_size, so neither subtraction wraps. They are
    // absolute, and a ring position is the counter modulo buffer_size.
    uint64_t queued() const { return appl - hw; }
    uint64_t avail() const { return buffer_size - queued(); }

    void consume_to(uint64_t to)
    {
        while (hw < to) {
            uint64_t pos = hw % buffer_size;
            // Stops at the ring's end, so a range that wraps is passed to the capture in two
            // contiguous pieces.
            uint64_t n = std::min<uint64_t>(to - hw, buffer_size - pos);
            g_capture.write(ring.data() + pos * bpf, n);
            hw += n;
            st.played += n;
        }
    }

    // Advances the consumed frames to the present; starving the device is an underrun.
    void update(Clock::time_point now)
    {
        if (state != kRunning)
            return;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t_start).count();
        // Counting from the start time rather than from the last call keeps rounding errors from
        // adding up: at 48000 Hz, 10 ms after the start gives start_hw + 480. The product is 128
        // bits wide because ns * 48000 would overflow a signed 64-bit value after about 53 hours.
        uint64_t want = start_hw + uint64_t((__int128)ns * rate / 1000000000);
        // Only going past the last written frame is an underrun; a queue drained exactly to empty
        // keeps running. What was queued is still played before the state changes.
        if (want > appl) {
            consume_to(appl);
            state = kXrun;
            st.xruns++;
        } else {
            consume_to(want);
        }
    }

    // Time at which the device will have consumed up to frame TO.
    Clock::time_point time_of(uint64_t to) const
    {
        // Rounds up so that update, which rounds down, has really reached the frame at that time.
        // One frame at 48000 Hz takes 20833.3 ns: at 20833 the count is still 0, at 20834 it is 1.
        __int128 ns = ((__int128)(to - start_hw) * 1000000000 + rate - 1) / rate;
        return t_start + std::chrono::nanoseconds(int64_t(ns));
    }

    void reset_queue()
    {
        // Unplayed frames are skipped and reach neither the capture nor the played count. Moving
        // hw up, rather than zeroing both counters, keeps positions absolute.
        hw = appl;
    }
};

// Guards the handle table, the next handle and the last statistics. Where both are held, this lock
// is taken before a device's own mutex; taking them the other way round could deadlock with
// stats().
std::mutex g_table_lock;
std::map<uint32_t, std::shared_ptr<Pcm>> g_pcms;
uint32_t g_next_handle = 1;
Stats g_last_stats;

std::shared_ptr<Pcm> find(intptr_t h)
{
    std::lock_guard<std::mutex> l(g_table_lock);
    auto it = g_pcms.find(uint32_t(h));
    // The map key is cut to 32 bits, so the full value is checked too; otherwise 0x100000001 would
    // find handle 1. The shared pointer keeps the device alive for a call that is still running
    // when another thread closes it.
    if (it == g_pcms.end() || h <= 0 || h > INT32_MAX)
        return nullptr;
    return it->second;
}

void sync_stats(Pcm &p)
{
    p.st.open = true;
    p.st.state = p.state;
    p.st.format = p.fd ? p.fd->code : 0;
    p.st.rate = p.rate;
    p.st.channels = p.channels;
    p.st.buffer_size = p.buffer_size;
    p.st.period_size = p.period_size;
    p.st.start_threshold = p.start_threshold;
    p.st.avail_min = p.avail_min;
}

template <class T> T *ptr(intptr_t v) { return reinterpret_cast<T *>(v); }

Hw *hw_rec(intptr_t v)
{
    Hw *hw = ptr<Hw>(v);
    return (hw && hw->magic == kHwMagic) ? hw : nullptr;
}

uint32_t frames_of(uint64_t us, uint32_t rate)
{
    // Rounds to the nearest frame, with at least one: 23220 us at 44100 Hz is 1024.002 frames, so
    // 1024, and 10 us at 48000 Hz is 0.48, raised to 1.
    uint64_t f = (us * rate + 500000) / 1000000;
    return uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(f, UINT32_MAX / 2)));
}

uint32_t us_of(uint64_t frames, uint32_t rate)
{
    // The inverse of frames_of, also rounded to nearest: 1024 frames at 44100 Hz give 23220 us,
    // which converts back to 1024. The rate must not be zero.
    return uint32_t(std::min<uint64_t>((frames * 1000000 + rate / 2) / rate, UINT32_MAX - 1));
}

// Chooses the sizes that set_hw_params installs: the asked times, else the driver's defaults
// (a 500 ms buffer, four periods), inside the accepted ranges.
bool refine(Hw &hw)
{
    if (!hw.format || !hw.channels || !hw.rate)
        return false;
    // std::clamp is undefined when the lower limit exceeds the upper one, which configured
    // capabilities can cause; then the lower limit is used.
    auto clampu = [](uint64_t v, uint64_t lo, uint64_t hi) { return lo <= hi ? std::clamp(v, lo, hi) : lo; };
    // At 48000 Hz with no times asked and ranges that allow it, the buffer is 500 ms or 24000
    // frames, and the period a quarter of that, 6000.
    uint32_t bsize = hw.buffer_time ? frames_of(hw.buffer_time, hw.rate)
                                    : frames_of(clampu(500000, hw.buffer_time_min, hw.buffer_time_max), hw.rate);
    uint32_t psize;
    if (hw.period_time) {
        psize = frames_of(hw.period_time, hw.rate);
        // A period chosen alone may be too long for two to fit in the default buffer. With 300 ms
        // at 48000 Hz, 14400 frames need 28800 but the default is 24000, so the buffer grows to
        // 600 ms if its range permits. A buffer time that was asked for is not changed here.
        if (!hw.buffer_time && bsize < 2 * uint64_t(psize))
            bsize = frames_of(clampu(uint64_t(us_of(psize, hw.rate)) * 2, hw.buffer_time_min, hw.buffer_time_max),
                              hw.rate);
    } else {
        psize = frames_of(clampu(us_of(bsize, hw.rate) / 4, hw.period_time_min, hw.period_time_max), hw.rate);
    }
    psize = std::min(psize, bsize);
    hw.buffer_size = bsize;
    hw.period_size = psize;
    return true;
}

int32_t fault_status(int fn)
{
    if (fault_take("snd", Fault::Request, fn))
        return SNDDRV_E_IO;
    return 0;
}

// ---- operations ---------------------------------------------------------------------------

int32_t pcm_open(const intptr_t *a)
{
    auto *h = ptr<snddrv_pcm_t>(a[0]);
    const char *name = ptr<const char>(a[1]);
    if (!h || !name || a[2] != 1 || a[3] != 0)
        return SNDDRV_E_PAR;
    // The bounded length check comes first, so strcmp does not run on a name without a terminator
    // in its first 64 bytes.
    if (strnlen(name, 64) >= 64 || strcmp(name, "default") != 0)
        return SNDDRV_E_NOEXS;
    if (fault_take("snd", Fault::Busy, SNDDRV_FN_PCM_OPEN))
        return SNDDRV_E_BUSY;
    if (fault_take("snd", Fault::Open, SNDDRV_FN_PCM_OPEN))
        return SNDDRV_E_IO;
    if (int32_t s = fault_status(SNDDRV_FN_PCM_OPEN))
        return s;
    // One user per device instance: a lock file held while open (flock conflicts between
    // open files, so a second open in the same process is busy as well).
    std::string lock = snd_dir() + "/pcm.lock";
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which
    // would hold the lock after the device is closed here.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return SNDDRV_E_IO;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return SNDDRV_E_BUSY;
    }
    auto p = std::make_shared<Pcm>();
    // Capabilities are read once per open, so a changed file or variable takes effect at the next
    // open.
    p->caps = current_caps();
    p->lock_fd = fd;
    std::lock_guard<std::mutex> l(g_table_lock);
    uint32_t id = g_next_handle++;
    if (g_next_handle > INT32_MAX)
        g_next_handle = 1;
    g_pcms[id] = p;
    sync_stats(*p);
    g_last_stats = p->st;
    *h = id;
    return 0;
}

int32_t pcm_close(const intptr_t *a)
{
    std::shared_ptr<Pcm> p;
    {
        std::lock_guard<std::mutex> l(g_table_lock);
        auto it = g_pcms.find(uint32_t(a[0]));
        if (a[0] <= 0 || it == g_pcms.end())
            return SNDDRV_E_ID;
        p = it->second;
        // Removing the handle first makes new calls fail with an ID error, while calls that
        // already found the device can finish.
        g_pcms.erase(it);
    }
    Stats last;
    {
        std::lock_guard<std::mutex> l(p->m);
        // Accounts for the frames due up to this moment before the state changes, since update
        // does nothing outside kRunning. The notification then lets waiting threads see kOpen and
        // return a state error.
        p->update(Clock::now());
        p->state = kOpen;
        p->cv.notify_all();
        g_capture.finish();
        sync_stats(*p);
        // Must follow sync_stats, which sets the flag to true.
        p->st.open = false;
        last = p->st;
    }
    {
        // The device's mutex has been released by now, which keeps to the lock order that stats()
        // uses.
        std::lock_guard<std::mutex> t(g_table_lock);
        g_last_stats = last;
    }
    ::close(p->lock_fd);
    p->lock_fd = -1;
    return 0;
}

int32_t get_hw_params(Pcm &p, const intptr_t *a)
{
    Hw *hw = ptr<Hw>(a[1]);
    if (!hw)
        return SNDDRV_E_PAR;
    // Zeroing clears earlier choices, so format, channels, rate and times all count as not chosen.
    // The caller makes its choices in this record, and the device changes only when set_hw_params
    // receives it.
    memset(static_cast<void *>(hw), 0, sizeof(snddrv_pcm_hw_params_t));
    hw->magic = kHwMagic;
    hw->formats = p.caps.formats;
    hw->rate_min = p.caps.rate_min;
    hw->rate_max = p.caps.rate_max;
    hw->channels_min = p.caps.channels_min;
    hw->channels_max = p.caps.channels_max;
    hw->buffer_time_min = p.caps.buffer_time_min;
    hw->buffer_time_max = p.caps.buffer_time_max;
    hw->period_time_min = p.caps.period_time_min;
    hw->period_time_max = p.caps.period_time_max;
    return 0;
}

int32_t set_hw_params(Pcm &p, const intptr_t *a)
{
    Hw *hw = hw_rec(a[1]);
    if (!hw)
        return SNDDRV_E_PAR;
    std::lock_guard<std::mutex> l(p.m);
    if (p.state == kRunning)
        return SNDDRV_E_STATE;
    // Works on a copy, so a refused request leaves both the caller's record and the device as they
    // were.
    Hw r = *hw;
    if (!refine(r))
        return SNDDRV_E_PAR;
    const FormatDesc *fd = find_format(r.format);
    if (!fd)
        return SNDDRV_E_PAR;
    uint64_t bpf = uint64_t(fd->width / 8) * r.channels;
    if (bpf * r.buffer_size > (256u << 20))
        return SNDDRV_E_PAR;
    *hw = r;
    p.fd = fd;
    p.rate = r.rate;
    p.channels = r.channels;
    p.bpf = uint32_t(bpf);
    p.buffer_size = r.buffer_size;
    p.period_size = r.period_size;
    // Installing hardware parameters resets the software ones, so a caller's own thresholds have
    // to be set after this call.
    p.start_threshold = 1;
    p.avail_min = r.period_size;
    p.ring.assign(size_t(bpf) * r.buffer_size, 0);
    // Frames still queued from an earlier setup are discarded. The device is ready for writing at
    // once, without a separate prepare.
    p.appl = p.hw = p.start_hw = 0;
    p.state = kPrepared;
    p.st = Stats{};
    g_capture.begin(*fd, p.rate, p.channels);
    sync_stats(p);
    return 0;
}

int32_t set_hw_value(Pcm &p, int fn, const intptr_t *a)
{
    Hw *hw = hw_rec(a[1]);
    if (!hw)
        return SNDDRV_E_PAR;
    if (fn == SNDDRV_FN_HW_SET_FORMAT) {
        uint32_t f = uint32_t(a[2]);
        // The code must name one known format and be in the record's mask; a combination of
        // formats is refused even when all of them are allowed.
        if (!f || !find_format(f) || (hw->formats & f) != f)
            return SNDDRV_E_PAR;
        hw->format = f;
        return 0;
    }
    int64_t n = int32_t(a[2]);
    if (n < 1 || n > 64 || n < hw->channels_min || n > hw->channels_max)
        return SNDDRV_E_PAR;
    hw->channels = uint32_t(n);
    return 0;
}

int32_t set_hw_near(Pcm &p, int fn, const intptr_t *a)
{
    Hw *hw = hw_rec(a[1]);
    auto *v = ptr<uint32_t>(a[2]);
    if (!hw || !v)
        return SNDDRV_E_PAR;
    if (fn == SNDDRV_FN_HW_SET_RATE_NEAR) {
        int64_t r = int32_t(*v);
        if (r < 1 || hw->rate_min > hw->rate_max || hw->rate_max < 1)
            return SNDDRV_E_PAR;
        // The nearest rate is the request clamped to the range: with 8000 to 48000, a request for
        // 96000 gives 48000. The chosen value goes back through the caller's pointer.
        r = std::clamp<int64_t>(r, std::max(1, hw->rate_min), hw->rate_max);
        hw->rate = uint32_t(r);
        *v = hw->rate;
        return 0;
    }
    // Times are rounded to whole frames, which needs a rate, so the rate must be chosen before
    // either time.
    if (!hw->rate)
        return SNDDRV_E_STATE;
    uint32_t t = *v;
    if (fn == SNDDRV_FN_HW_SET_BUFFER_TIME_NEAR) {
        if (t < hw->buffer_time_min || t > hw->buffer_time_max || t == 0)
            return SNDDRV_E_PAR;
        // Stores the time that the whole frames really last: 10000 us at 11025 Hz is 110.25
        // frames, so 110, and 9977 us is returned. Unlike a rate, a time outside the range is
        // refused rather than clamped.
        hw->buffer_time = us_of(frames_of(t, hw->rate), hw->rate);
        *v = hw->buffer_time;
        return 0;
    }
    if (t < hw->period_time_min || t > hw->period_time_max || t == 0)
        return SNDDRV_E_PAR;
    uint32_t frames = frames_of(t, hw->rate);
    // A period cannot be longer than a buffer already chosen. If the buffer is chosen later,
    // refine applies the same limit.
    if (hw->buffer_time)
        frames = std::min(frames, frames_of(hw->buffer_time, hw->rate));
    hw->period_time = us_of(frames, hw->rate);
    *v = hw->period_time;
    return 0;
}

int32_t hw_get(int fn, const intptr_t *a)
{
    Hw *hw = hw_rec(a[0]);
    auto *v = ptr<uint32_t>(a[1]);
    if (!hw || !v)
        return SNDDRV_E_PAR;
    switch (fn) {
    case SNDDRV_FN_HW_GET_RATE_MIN: *v = uint32_t(hw->rate_min); break;
    case SNDDRV_FN_HW_GET_RATE_MAX: *v = uint32_t(hw->rate_max); break;
    case SNDDRV_FN_HW_GET_FORMAT_MASK: *v = hw->formats; break;
    case SNDDRV_FN_HW_GET_CHANNELS_MIN: *v = uint32_t(hw->channels_min); break;
    case SNDDRV_FN_HW_GET_CHANNELS_MAX: *v = uint32_t(hw->channels_max); break;
    case SNDDRV_FN_HW_GET_BUFFER_SIZE:
    case SNDDRV_FN_HW_GET_PERIOD_SIZE: {
        // Before installation the sizes are computed on a copy, as a preview that leaves the
        // record unchanged. It fails with a state error until format, channels and rate are all
        // chosen.
        Hw r = *hw;
        if (!r.buffer_size && !refine(r))
            return SNDDRV_E_STATE;
        *v = fn == SNDDRV_FN_HW_GET_BUFFER_SIZE ? r.buffer_size : r.period_size;
        break;
    }
    }
    if (fn == SNDDRV_FN_HW_GET_RATE_MIN || fn == SNDDRV_FN_HW_GET_RATE_MAX)
        if (auto *dir = ptr<int32_t>(a[2]))
            *dir = 0;
    return 0;
}

int32_t sw_params(Pcm &p, int fn, const intptr_t *a)
{
    Sw *sw = ptr<Sw>(a[1]);
    if (!sw)
        return SNDDRV_E_PAR;
    std::lock_guard<std::mutex> l(p.m);
    // The thresholds are limited by the buffer size, which exists only once hardware parameters
    // are installed.
    if (p.state == kOpen)
        return SNDDRV_E_STATE;
    switch (fn) {
    case SNDDRV_FN_PCM_GET_SW_PARAMS:
        sw->start_threshold = p.start_threshold;
        sw->avail_min = p.avail_min;
        sw->magic = kSwMagic;
        return 0;
    case SNDDRV_FN_PCM_SET_SW_PARAMS:
        if (sw->magic != kSwMagic)
            return SNDDRV_E_PAR;
        p.start_threshold = sw->start_threshold;
        p.avail_min = sw->avail_min;
        sync_stats(p);
        return 0;
    case SNDDRV_FN_SW_SET_START_THRESHOLD:
    case SNDDRV_FN_SW_SET_AVAIL_MIN: {
        if (sw->magic != kSwMagic)
            return SNDDRV_E_PAR;
        uint32_t v = uint32_t(a[2]);
        if (fn == SNDDRV_FN_SW_SET_START_THRESHOLD) {
            // An excessive start threshold is lowered to the buffer size, as a queue could never
            // reach more and the device would not start. The two setters change only the caller's
            // record; the device takes the values at SET_SW_PARAMS.
            sw->start_threshold = std::clamp<uint32_t>(v, 1, p.buffer_size);
        } else {
            if (v == 0 || v > p.buffer_size)
                return SNDDRV_E_PAR;
            sw->avail_min = v;
        }
        return 0;
    }
    }
    return SNDDRV_E_PAR;
}

int32_t pcm_delay(Pcm &p, const intptr_t *a)
{
    auto *v = ptr<int32_t>(a[1]);
    if (!v)
        return SNDDRV_E_PAR;
    std::lock_guard<std::mutex> l(p.m);
    p.update(Clock::now());
    if (p.state == kXrun)
        return SNDDRV_E_XRUN;
    if (p.state != kPrepared && p.state != kRunning)
        return SNDDRV_E_STATE;
    *v = int32_t(p.queued());
    // Counts the frames written but not yet consumed; before the device starts, that is everything
    // written since the last prepare.
    return 0;
}

// Prepare (TO kPrepared: ready to write) and drop (TO kSetup: stopped, capture header written):
// both play out the present, drop what is queued and wake the waiters.
int32_t pcm_requeue(Pcm &p, State to)
{
    std::lock_guard<std::mutex> l(p.m);
    if (p.state == kOpen)
        return SNDDRV_E_STATE;
    p.update(Clock::now());
    p.reset_queue();
    p.state = to;
    if (to == kPrepared)
        p.st.prepares++;
    else
        g_capture.finish();
    p.cv.notify_all();
    sync_stats(p);
    return 0;
}

int32_t pcm_hw_free(Pcm &p)
{
    std::lock_guard<std::mutex> l(p.m);
    if (p.state == kRunning)
        return SNDDRV_E_STATE;
    // Moving to kOpen makes the other operations stay away from the ring, whose memory is released
    // next. New hardware parameters are needed before the next write.
    p.state = kOpen;
    p.ring.clear();
    p.ring.shrink_to_fit();
    p.cv.notify_all();
    g_capture.finish();
    sync_stats(p);
    return 0;
}

// An armed underrun fault for call FN (P.m held): a playing or prepared device drops what is
// queued and underruns until prepare.
bool injected_underrun(Pcm &p, int fn)
{
    if (!fault_take("snd", Fault::Underrun, fn) || (p.state != kRunning && p.state != kPrepared))
        return false;
    p.reset_queue();
    p.state = kXrun;
    p.st.xruns++;
    return true;
}

int32_t pcm_wait(Pcm &p, int32_t timeout_ms)
{
    if (fault_take("snd", Fault::TryAgain, SNDDRV_FN_PCM_WAIT))
        return SNDDRV_E_AGAIN;
    if (fault_take("snd", Fault::Timeout, SNDDRV_FN_PCM_WAIT)) {
        if (timeout_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return SNDDRV_E_TMOUT;
    }
    std::unique_lock<std::mutex> l(p.m);
    if (injected_underrun(p, SNDDRV_FN_PCM_WAIT))
        return SNDDRV_E_XRUN;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        auto now = Clock::now();
        p.update(now);
        if (p.state == kXrun)
            return SNDDRV_E_XRUN;
        if (p.state != kPrepared && p.state != kRunning)
            return SNDDRV_E_STATE;
        uint64_t need = std::max<uint32_t>(1, p.avail_min);
        if (p.avail() >= need)
            return 0;
        if (timeout_ms >= 0 && now >= deadline)
            return SNDDRV_E_TMOUT;
        Clock::time_point wake = timeout_ms < 0 ? Clock::time_point::max() : deadline;
        if (p.state == kRunning)
            wake = std::min(wake, p.time_of(p.hw + (need - p.avail())));
        if (wake == Clock::time_point::max())
            p.cv.wait(l);
        else
            p.cv.wait_until(l, wake);
    }
}

int32_t pcm_writei(Pcm &p, const intptr_t *a)
{
    const auto *data = ptr<const uint8_t>(a[1]);
    uint32_t frames = uint32_t(a[2]);
    if (fault_take("snd", Fault::TryAgain, SNDDRV_FN_PCM_WRITEI))
        return SNDDRV_E_AGAIN;
    std::lock_guard<std::mutex> l(p.m);
    if (injected_underrun(p, SNDDRV_FN_PCM_WRITEI))
        return SNDDRV_E_XRUN;
    auto now = Clock::now();
    p.update(now);
    if (p.state == kXrun)
        return SNDDRV_E_XRUN;
    if (p.state != kPrepared && p.state != kRunning)
        return SNDDRV_E_STATE;
    if (frames == 0)
        return 0;
    if (!data || int32_t(frames) < 0)
        return SNDDRV_E_PAR;
    uint64_t n = std::min<uint64_t>(frames, p.avail());
    if (n == 0)
        return SNDDRV_E_AGAIN;
    for (uint64_t done = 0; done < n;) {
        uint64_t pos = p.appl % p.buffer_size;
        uint64_t c = std::min<uint64_t>(n - done, p.buffer_size - pos);
        memcpy(p.ring.data() + pos * p.bpf, data + done * p.bpf, c * p.bpf);
        p.appl += c;
        done += c;
    }
    p.st.written += n;
    if (p.state == kPrepared && p.queued() >= p.start_threshold) {
        p.state = kRunning;
        p.t_start = now;
        p.start_hw = p.hw;
    }
    sync_stats(p);
    return int32_t(n);
}

// Expected argument count for each function number. Numbers start at 1, and the -1 in slot 0 could
// not match an unsigned count.
constexpr int8_t kArgc[SNDDRV_FN_LAST + 1] = {
    -1, 4, 1, 2, 3, 3, 2, 2, 2, 2, 3, 2, 3, 3, 4, 4, 4, 2, 2, 2, 3, 3, 4, 2, 1, 2, 3, 1, 1,
};

int32_t dispatch(int32_t fncd, const intptr_t *a)
{
    int fn = (uint32_t(fncd) >> 16) & 0xffff;
    int argc = (uint32_t(fncd) >> 8) & 0xff;
    if (fn < 1 || fn > SNDDRV_FN_LAST)
        return SNDDRV_E_PAR;
    if (argc != kArgc[fn] || !a)
        return SNDDRV_E_PAR;
    // Calls without a handle.
    switch (fn) {
    case SNDDRV_FN_PCM_OPEN: return pcm_open(a);
    case SNDDRV_FN_PCM_CLOSE: return pcm_close(a);
    case SNDDRV_FN_HW_GET_RATE_MIN:
    case SNDDRV_FN_HW_GET_RATE_MAX:
    case SNDDRV_FN_HW_GET_FORMAT_MASK:
    case SNDDRV_FN_HW_GET_CHANNELS_MIN:
    case SNDDRV_FN_HW_GET_CHANNELS_MAX:
    case SNDDRV_FN_HW_GET_BUFFER_SIZE:
    case SNDDRV_FN_HW_GET_PERIOD_SIZE:
        if (int32_t s = fault_status(fn))
            return s;
        return hw_get(fn, a);
    case SNDDRV_FN_HW_TEST_FORMAT_MASK: {
        auto *mask = ptr<const uint32_t>(a[0]);
        uint32_t f = uint32_t(a[1]);
        if (!mask)
            return SNDDRV_E_PAR;
        return (f != 0 && (*mask & f) == f) ? 1 : 0;
    }
    case SNDDRV_FN_BUILD_LINEAR_FORMAT:
        return int32_t(build_linear_format(int32_t(a[0]), int32_t(a[1]), int32_t(a[2]), int32_t(a[3])));
    }
    std::shared_ptr<Pcm> p = find(a[0]);
    if (!p)
        return SNDDRV_E_ID;
    if (fn != SNDDRV_FN_PCM_WAIT && fn != SNDDRV_FN_PCM_WRITEI)
        if (int32_t s = fault_status(fn))
            return s;
    switch (fn) {
    case SNDDRV_FN_PCM_GET_HW_PARAMS: return get_hw_params(*p, a);
    case SNDDRV_FN_PCM_SET_HW_PARAMS: return set_hw_params(*p, a);
    case SNDDRV_FN_HW_SET_FORMAT:
    case SNDDRV_FN_HW_SET_CHANNELS: return set_hw_value(*p, fn, a);
    case SNDDRV_FN_HW_SET_RATE_NEAR:
    case SNDDRV_FN_HW_SET_BUFFER_TIME_NEAR:
    case SNDDRV_FN_HW_SET_PERIOD_TIME_NEAR: return set_hw_near(*p, fn, a);
    case SNDDRV_FN_PCM_GET_SW_PARAMS:
    case SNDDRV_FN_PCM_SET_SW_PARAMS:
    case SNDDRV_FN_SW_SET_START_THRESHOLD:
    case SNDDRV_FN_SW_SET_AVAIL_MIN: return sw_params(*p, fn, a);
    case SNDDRV_FN_PCM_GET_DELAY: return pcm_delay(*p, a);
    case SNDDRV_FN_PCM_PREPARE: return pcm_requeue(*p, kPrepared);
    case SNDDRV_FN_PCM_WAIT: {
        if (int32_t s = fault_status(fn))
            return s;
        return pcm_wait(*p, int32_t(a[1]));
    }
    case SNDDRV_FN_PCM_WRITEI: {
        if (int32_t s = fault_status(fn))
            return s;
        return pcm_writei(*p, a);
    }
    case SNDDRV_FN_PCM_DROP: return pcm_requeue(*p, kSetup);
    case SNDDRV_FN_PCM_HW_FREE: return pcm_hw_free(*p);
    }
    return SNDDRV_E_PAR;
}

int32_t handler(int32_t fncd, const intptr_t *pk)
{
    int32_t r = dispatch(fncd, pk);
    // Failed calls are logged too, including those refused for a null packet, which show 0 as
    // their first argument.
    reqlog("snd", (uint32_t(fncd) >> 16) & 0xffff, pk ? static_cast<unsigned long>(pk[0]) : 0, r);
    return r;
}

const SvcEntry kServices[] = {{SNDDRV_SVC, handler}};

} // namespace

Stats stats()
{
    std::lock_guard<std::mutex> l(g_table_lock);
    for (auto &[id, p] : g_pcms) {
        std::lock_guard<std::mutex> pl(p->m);
        p->update(Clock::now());
        sync_stats(*p);
        return p->st;
    }
    return g_last_stats;
}

} // namespace qovhost::snd

const qovhost::PlatformPart qovhost::parts::sound_driver{{}, qovhost::snd::kServices};
