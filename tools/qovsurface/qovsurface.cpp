// qovsurface: a client of the video-surface layer. It drives the layer's public operations on
// the shared display devices of the device instance, one command a line, and prints one line
// of name=value pairs for each command, flushed at once.
//
//   qovsurface [--ns NAME] [--script FILE]
//
//   create DEV MODE SRCW SRCH FOURCC CL CT CR CB WL WT WR WB ROT
//                          surface=ID status=S clip=F win=L,T,R,B   (surface=0: refused)
//   render ID PATTERN      render=R        PATTERN: #RRGGBB, or quad (red, green, blue, white
//                                          quadrants from the top left, clockwise)
//   move ID WL WT WR WB ROT                config=R status=S clip=F win=L,T,R,B
//   raise ID | deinterlace ID MODE | config ID CODE SIZE              config=R
//   subframe ID W1 W2 W3 W4 W5 | subframe ID none                     subframe=R
//   destroy ID             destroyed=ID
//   device FB              set_up= count= cur_page= max_w= max_h= alpha= clear_mask=
//   sleep MS | exit | abort   (nothing printed; exit tears the surfaces down, abort does not)
//
// A line that is not a command prints "error=..." with the reason. The layer's own messages go
// to standard error, so that standard output holds the result lines only. Frames are made in
// hardware-pool memory in the surface's source format and size; a surface keeps its last frame
// until the next one is drawn or the surface is destroyed.
#include "video/hwbuffer_allocator.h"
#include "ipu_task.h"
#include "video/mfw_gst_vss_common_priv.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

FILE *g_out = stdout;
constexpr int32_t kMaxConfigSize = 65536;

struct Frame {
    HwBuffer *buf = nullptr;
    uint32_t paddr = 0;
};

struct Client {
    std::map<int, SurfaceRecord *> surfaces; // own surfaces by id
    std::map<int, Frame> frames;              // last frame of each
};

void reply(const std::string &line)
{
    fputs(line.c_str(), g_out);
    fputc('\n', g_out);
    fflush(g_out);
}

bool to_int(const std::string &s, long *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

bool ints(const std::vector<std::string> &w, size_t from, size_t n, std::vector<int32_t> *out, bool exact = true)
{
    if (exact ? w.size() != from + n : w.size() < from + n)
        return false;
    out->clear();
    for (size_t i = from; i < from + n; i++) {
        long v;
        if (!to_int(w[i], &v) || v < INT32_MIN || v > INT32_MAX)
            return false;
        out->push_back(static_cast<int32_t>(v));
    }
    return true;
}

std::string win_text(const SurfaceRect &r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

uint32_t fourcc_of(const std::string &s)
{
    uint32_t f = 0;
    for (size_t i = 0; i < 4 && i < s.size(); i++)
        f |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return f;
}

// RGB picture of W x H for PATTERN; false when PATTERN is not one.
bool pattern_rgb(const std::string &pattern, int w, int h, std::vector<uint8_t> *rgb)
{
    uint8_t solid[3];
    bool quad = pattern == "quad";
    if (!quad) {
        if (pattern.size() != 7 || pattern[0] != '#')
            return false;
        char *end = nullptr;
        unsigned long v = strtoul(pattern.c_str() + 1, &end, 16);
        if (*end)
            return false;
        solid[0] = static_cast<uint8_t>(v >> 16);
        solid[1] = static_cast<uint8_t>(v >> 8);
        solid[2] = static_cast<uint8_t>(v);
    }
    static const uint8_t kQuad[4][3] = {{255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 0, 255}};
    rgb->resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *c = quad ? kQuad[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)] : solid;
            memcpy(rgb->data() + (static_cast<size_t>(y) * w + x) * 3, c, 3);
        }
    return true;
}

// A frame of the surface's source in pool memory; 0 when it cannot be made.
bool make_frame(const SurfaceSourceDesc &src, const std::string &pattern, Frame *f, std::string *why)
{
    const qovdisplay::PixelFormat *pf = qovdisplay::pixel_format(src.format);
    if (!pf) {
        *why = "format";
        return false;
    }
    // Pool sizes and picture strides are ints: at most four bytes a pixel must fit.
    if (static_cast<int64_t>(src.width) * src.height * 4 > INT32_MAX) {
        *why = "size";
        return false;
    }
    uint8_t *data[4];
    int stride[4];
    size_t size = qovdisplay::picture_layout(*pf, src.width, src.height, nullptr, data, stride);
    uint32_t paddr = 0;
    void *vaddr = nullptr;
    // The pool's memory first: it bounds the picture made in this process's memory below.
    HwBuffer *b = mfw_new_hw_buffer(static_cast<int>(size), &paddr, &vaddr, 0);
    if (!b) {
        *why = "memory";
        return false;
    }
    std::vector<uint8_t> rgb;
    if (!pattern_rgb(pattern, src.width, src.height, &rgb)) {
        mfw_free_hw_buffer(b);
        *why = "pattern";
        return false;
    }
    qovdisplay::picture_layout(*pf, src.width, src.height, static_cast<uint8_t *>(vaddr), data, stride);
    SwsContext *c = sws_getContext(src.width, src.height, AV_PIX_FMT_RGB24, src.width, src.height, pf->av, SWS_POINT,
                                   nullptr, nullptr, nullptr);
    if (!c) {
        mfw_free_hw_buffer(b);
        *why = "conversion";
        return false;
    }
    const uint8_t *in[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int istride[4] = {src.width * 3, 0, 0, 0};
    sws_scale(c, in, istride, 0, src.height, data, stride);
    sws_freeContext(c);
    f->buf = b;
    f->paddr = paddr;
    return true;
}

SurfaceRecord *handle(Client &cl, const std::string &id_text, int *id)
{
    long v;
    *id = 0;
    if (!to_int(id_text, &v) || v < INT32_MIN || v > INT32_MAX)
        return nullptr;
    *id = static_cast<int>(v);
    auto it = cl.surfaces.find(*id);
    return it == cl.surfaces.end() ? nullptr : it->second;
}

void drop_frame(Client &cl, int id)
{
    auto it = cl.frames.find(id);
    if (it != cl.frames.end()) {
        mfw_free_hw_buffer(it->second.buf);
        cl.frames.erase(it);
    }
}

// Runs one command line; false at exit.
bool run(Client &cl, const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string t;
    while (in >> t)
        w.push_back(t);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string &cmd = w[0];
    std::vector<int32_t> v;

    if (cmd == "create") {
        if (w.size() != 15 || !ints(w, 1, 4, &v, false)) {
            reply("error=usage");
            return true;
        }
        std::vector<int32_t> r;
        if (!ints(std::vector<std::string>(w.begin() + 6, w.end()), 0, 9, &r)) {
            reply("error=usage");
            return true;
        }
        SurfaceSourceDesc src = {};
        src.width = v[2];
        src.height = v[3];
        src.format = fourcc_of(w[5]);
        src.crop = SurfaceRect{r[0], r[2], r[1], r[3]};
        SurfaceDestDesc dest = {};
        dest.win = SurfaceRect{r[4], r[6], r[5], r[7]};
        dest.rotation = r[8];
        SurfaceRecord *s = createVideoSurface(v[0], v[1], &src, &dest);
        if (!s) {
            reply("surface=0 status=0 clip=0 win=" + win_text(dest.win));
            return true;
        }
        cl.surfaces[s->id] = s;
        reply("surface=" + std::to_string(s->id) + " status=" + std::to_string(s->status) +
              " clip=" + std::to_string(s->clip) + " win=" + win_text(dest.win));
    } else if (cmd == "render") {
        if (w.size() != 3) {
            reply("error=usage");
            return true;
        }
        int id;
        SurfaceRecord *s = handle(cl, w[1], &id);
        if (!s) {
            reply("render=" + std::to_string(render2VideoSurface(nullptr, nullptr)));
            return true;
        }
        Frame f;
        std::string why;
        if (!make_frame(s->src, w[2], &f, &why)) {
            reply("error=" + why);
            return true;
        }
        SurfaceFrameDesc desc = {f.paddr};
        int r = render2VideoSurface(s, &desc);
        drop_frame(cl, id);
        cl.frames[id] = f;
        reply("render=" + std::to_string(r));
    } else if (cmd == "move") {
        int id;
        SurfaceRecord *s = w.size() == 7 ? handle(cl, w[1], &id) : nullptr;
        if (w.size() != 7 || !ints(w, 2, 5, &v)) {
            reply("error=usage");
            return true;
        }
        SurfaceDestDesc dest = {};
        dest.win = SurfaceRect{v[0], v[2], v[1], v[3]};
        dest.rotation = v[4];
        SurfaceConfigParam p = {static_cast<int32_t>(sizeof dest), &dest};
        int r = configVideoSurface(s, VS_CONFIG_MASTER_SURFACE, &p);
        reply("config=" + std::to_string(r) + " status=" + std::to_string(s ? s->status : 0) +
              " clip=" + std::to_string(s ? s->clip : 0) + " win=" + win_text(dest.win));
    } else if (cmd == "raise" || cmd == "deinterlace" || cmd == "config") {
        size_t n = cmd == "raise" ? 2 : cmd == "deinterlace" ? 3 : 4;
        int id;
        SurfaceRecord *s = w.size() == n ? handle(cl, w[1], &id) : nullptr;
        if (w.size() != n || !ints(w, 2, n - 2, &v)) {
            reply("error=usage");
            return true;
        }
        int code = cmd == "raise" ? VS_CONFIG_MASTER_LAYER : cmd == "deinterlace" ? VS_CONFIG_DEINTERLACE : v[0];
        int32_t size = cmd == "raise" ? 0 : cmd == "deinterlace" ? 4 : v[1];
        // The data is made as large as the size claims; no record of the layer comes near this.
        if (size > kMaxConfigSize) {
            reply("error=size");
            return true;
        }
        std::vector<uint8_t> data(static_cast<size_t>(size > 64 ? size : 64), 0);
        if (cmd == "deinterlace")
            memcpy(data.data(), &v[0], 4);
        if (cmd == "config" && code == VS_CONFIG_MASTER_SURFACE && s) // a window that keeps the surface
            memcpy(data.data(), &s->dest, sizeof s->dest);
        SurfaceConfigParam p = {size, data.data()};
        reply("config=" + std::to_string(configVideoSurface(s, code, &p)));
    } else if (cmd == "subframe") {
        int id;
        SurfaceRecord *s = w.size() >= 2 ? handle(cl, w[1], &id) : nullptr;
        if (w.size() == 3 && w[2] == "none") {
            reply("subframe=" + std::to_string(updateSubFrame2VideoSurface(s, nullptr, 0)));
            return true;
        }
        if (!ints(w, 2, 5, &v)) {
            reply("error=usage");
            return true;
        }
        SubFrameDesc d = {{v[0], v[1], v[2], v[3], v[4]}};
        reply("subframe=" + std::to_string(updateSubFrame2VideoSurface(s, &d, 0)));
    } else if (cmd == "destroy") {
        int id;
        SurfaceRecord *s = w.size() == 2 ? handle(cl, w[1], &id) : nullptr;
        if (w.size() != 2) {
            reply("error=usage");
            return true;
        }
        destroyVideoSurface(s);
        if (s) {
            cl.surfaces.erase(id);
            drop_frame(cl, id);
        }
        reply("destroyed=" + std::to_string(s ? id : 0));
    } else if (cmd == "device") {
        if (!ints(w, 1, 1, &v)) {
            reply("error=usage");
            return true;
        }
        SurfaceDeviceRecord d;
        if (vsGetDeviceRecord(v[0], &d) != 0) {
            reply("error=nodevice");
            return true;
        }
        char buf[200];
        snprintf(buf, sizeof buf, "set_up=%d count=%d cur_page=%d max_w=%d max_h=%d alpha=%d clear_mask=%u", d.set_up,
                 d.count, d.cur_page, d.max_w, d.max_h, d.alpha, d.clear_mask);
        reply(buf);
    } else if (cmd == "sleep") {
        if (!ints(w, 1, 1, &v) || v[0] < 0) {
            reply("error=usage");
            return true;
        }
        // In microseconds the longest sleeps would wrap around 32 bits.
        timespec ts = {v[0] / 1000, (v[0] % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    } else if (cmd == "exit") {
        return false;
    } else if (cmd == "abort") {
        fflush(g_out);
        _exit(0);
    } else {
        reply("error=unknown");
    }
    return true;
}

int usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "qovsurface: %s\n", msg);
    fprintf(stderr, "usage: qovsurface [--ns NAME] [--script FILE]\n"
                    "  commands on standard input (or FILE), one a line; see the source's head\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *script = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--ns" || a == "--script") {
            if (i + 1 >= argc)
                return usage((a + " needs a value").c_str());
            if (a == "--ns")
                setenv("QOV_NS", argv[++i], 1);
            else
                script = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage(nullptr);
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    FILE *in = stdin;
    if (script) {
        // A regular file only, opened without waiting for the writer of a FIFO.
        int fd = open(script, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        const char *why = nullptr;
        if (fd < 0 || fstat(fd, &st) != 0)
            why = strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        if (why) {
            fprintf(stderr, "qovsurface: cannot read %s: %s\n", script, why);
            if (fd >= 0)
                close(fd);
            return 1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!(in = fdopen(fd, "r"))) {
            fprintf(stderr, "qovsurface: cannot read %s: %s\n", script, strerror(errno));
            close(fd);
            return 1;
        }
    }
    // Results on the original standard output; the layer's messages to standard error.
    fflush(stdout);
    int res = dup(1);
    if (res < 0 || !(g_out = fdopen(res, "w")) || dup2(2, 1) < 0) {
        fprintf(stderr, "qovsurface: cannot set up the output\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Client cl;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool at_exit = false;
    while ((n = getline(&line, &cap, in)) > 0) {
        // The whole line: a NUL inside it must not make it an empty line that gets no reply.
        if (!run(cl, std::string(line, static_cast<size_t>(n)))) {
            at_exit = true;
            break;
        }
    }
    const int read_error = !at_exit && ferror(in) ? errno : 0;
    free(line);
    fflush(g_out);
    // An input that cannot be read (standard input on a directory) is no end of the commands.
    if (read_error) {
        fprintf(stderr, "qovsurface: cannot read the commands: %s\n", strerror(read_error));
        return 1;
    }
    // Normal exit: video_surface_destroy tears the remaining surfaces down (their frames stay
    // in the pool until the process's pool is given back after it).
    return 0;
}
