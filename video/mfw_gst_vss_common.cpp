/* Video-surface control: the named semaphore and the shared control block that every process
 * driving the displays uses, the device list read from the configuration file, and the query
 * of that list. */
#include "video/mfw_gst_vss_common_priv.h"

#include <kit/sconf.h>
#include <mxc/mxc_display.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Builds and reads a device table that several processes share. queryVideoDevice is the way in:
// its first call takes the semaphore, maps the block and, if the block is still uninitialised, has
// _initVSControl fill it from the configuration sections; later calls only take the semaphore and
// copy one slot out. The semaphore has to be held before the block is opened or read, since its
// initialised word and its records are plain shared memory.
#define FB_VAR_SIZE 160
#define VS_MAPPER_DEVICE "/dev/ipu_com"

sem_t *gVSlock = NULL;
SurfaceControlBlock *gVSctl = NULL;
SurfaceRecord *gvslocal = NULL;

const char *const gVSFBPaths[VS_FB_COUNT] = {"/dev/fba", "/dev/fbb", "/dev/fbc", "/dev/fbd"};

namespace {

/* Decimal value as atoi reads it (leading white space, optional sign, digits), saturated to
 * the int range. */
int dec_value(const char *text)
{
    // Where long is 64 bits, strtol can return more than an int holds: 3000000000 becomes INT_MAX
    // instead of wrapping to a negative number.
    long v = strtol(text, NULL, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int field_int(SConfSection *cs, const char *key, int missing)
{
    // MISSING stands in only for an absent key: a key whose text is no number gives 0, not the
    // default.
    const char *v = sconf_cs_get_field(cs, key, 0);
    return v ? dec_value(v) : missing;
}

bool fb_in_range(int n)
{
    return n >= 0 && n < VS_FB_COUNT;
}

/* True when PATH is a regular file of at most VS_CONFIG_MAX_SIZE bytes. The check opens it
 * without blocking (a FIFO would wait for a writer) and reads nothing; anything else is taken
 * for no configuration and the reason printed. A missing file says nothing, as ever. */
bool config_readable(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return false;
    struct stat st;
    const char *why = NULL;
    if (fd < 0 || fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > VS_CONFIG_MAX_SIZE)
        why = "too large";
    if (fd >= 0)
        close(fd);
    if (why)
        printf(VS_RED "%s: %s: %s, no devices configured\n" VS_RESET, "_initVSControl", path, why);
    return why == NULL;
}

/* Fills DEV from a section that has a format and a frame buffer. */
void fill_device(SurfaceDeviceRecord *dev, SConfSection *cs, int d, int fb_num, int main_fb_num, uint32_t format)
{
    const char *name = sconf_cs_get_name(cs, 0);
    // The record holds 7 characters and the terminator, so a section called DISPLAY_1 is stored as
    // DISPLAY; one without a name is called after its slot, as in DISP0.
    if (name && name[0])
        strncpy(dev->name, name, sizeof dev->name - 1);
    else
        snprintf(dev->name, sizeof dev->name, "DISP%d", d);
    dev->name[sizeof dev->name - 1] = '\0';
    dev->fb_num = fb_num;
    dev->format = format;
    dev->close = field_int(cs, "close", 1);
    dev->main_fb_num = main_fb_num != -1 ? main_fb_num : fb_num;
    dev->vsmax = field_int(cs, "vsmax", 4);

    dev->mode_count = 0;
    // K counts keys while mode_count counts accepted modes: with mode0 malformed and mode1 valid,
    // mode1 lands in modes[0]. The first absent key ends the search, so a mode2 after a gap at
    // mode1 is not read.
    for (int k = 0; dev->mode_count < VS_MAX_MODES; k++) {
        char key[16];
        snprintf(key, sizeof key, "mode%d", k);
        char *text = sconf_cs_get_field(cs, key, 0);
        if (!text)
            break;
        VideoMode mode = {};
        if (video_mode_from_str(text, &mode) == 0)
            dev->modes[dev->mode_count++] = mode;
    }
}

} // namespace

extern "C" uint32_t fmt_from_str(const char *text)
{
    uint32_t fmt = 0;
    if (!text)
        return 0;
    // NV12 gives 0x3231564e. The cast to unsigned char keeps a byte above 0x7f from sign-extending
    // over the bytes after it.
    for (int i = 0; i < 4 && text[i]; i++)
        fmt |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return fmt;
}

extern "C" int video_mode_from_str(char *text, VideoMode *mode)
{
    if (!text || !mode)
        return -1;
    char *colon = strchr(text, ':');
    if (!colon)
        return -1;
    // For U:1920x1080p-60 the width parse stops at the x, the height parse stops at the p, and the
    // character before the dash chooses progressive. What stands before the colon is not checked.
    char *x = strchr(colon + 1, 'x');
    if (!x)
        return -1;
    *x = '\0';
    mode->width = dec_value(colon + 1);
    if (mode->width <= 0)
        return -1;
    mode->height = dec_value(x + 1);
    if (mode->height <= 0)
        return -1;
    char *dash = strchr(x + 1, '-');
    if (!dash)
        return -1;
    if (dash[-1] == 'p')
        mode->interlaced = 0;
    else if (dash[-1] == 'i')
        mode->interlaced = 1;
    else
        return -1;
    mode->refresh = dec_value(dash + 1);
    if (mode->refresh <= 0)
        return -1;
    return 0;
}

extern "C" int video_mode_to_str(char *buf, const VideoMode *mode)
{
    if (!buf || !mode)
        return 0;
    // Three numbers of at most 11 characters, the 6 fixed characters and the terminator come to
    // exactly 40, so no int value is cut off.
    return snprintf(buf, VS_MODE_STR_MAX, "U:%dx%d%s-%d\n", mode->width, mode->height,
                    mode->interlaced ? "i" : "p", mode->refresh);
}

extern "C" void _getVideoDeviceInfo(SurfaceDeviceRecord *dev)
{
    printf("_getVideoDeviceInfo\n");
    if (dev->fb_num == dev->main_fb_num && dev->mode_count != 0)
        return; /* the size comes from the mode chosen when the device is set up */
    if (!fb_in_range(dev->main_fb_num))
        return;
    int fd = open(gVSFBPaths[dev->main_fb_num], O_RDWR);
    if (fd <= 0)
        return;
    uint32_t var[FB_VAR_SIZE / 4] = {};
    int ret = ioctl(fd, MXC_FBIO_GET_VSCREENINFO, var);
    if (ret < 0) {
        printf(VS_RED "%s:%d ioctl error, return %d\n" VS_RESET, __FILE__, 395, ret);
    } else {
        dev->max_w = static_cast<int32_t>(var[0]);
        dev->max_h = static_cast<int32_t>(var[1]);
        printf(VS_BLUE "MAX resolution %dx%d\n" VS_RESET, dev->max_w, dev->max_h);
    }
    close(fd);
}

extern "C" void _initVSControl(SurfaceControlBlock *ctl)
{
    for (int i = 0; i < VS_MAX_SURFACES; i++) {
        ctl->surfaces[i].id = i + 1;
        ctl->surfaces[i].status = VS_STATUS_FREE;
    }
    for (int j = 0; j < VS_MAX_DEVICES; j++) {
        ctl->devices[j].dev_id = j + 1;
        ctl->devices[j].fb_num = -1;
        ctl->devices[j].main_fb_num = -1;
    }

    SConfSection *list = config_readable(VS_CONFIG_FILE) ? sconf_get_css_from_file(VS_CONFIG_FILE) : NULL;
    int d = 0;
    for (SConfSection *cs = list; cs && d < VS_MAX_DEVICES; cs = cs->next) {
        int fb_num = field_int(cs, "fb_num", -1);
        int main_fb_num = field_int(cs, "main_fb_num", -1);
        const char *fmt_text = sconf_cs_get_field(cs, "format", 0);
        uint32_t format = fmt_text ? fmt_from_str(fmt_text) : 0;
        if (format == 0 || fb_num == -1)
            continue;
        /* The frame-buffer table has four rows: a device elsewhere cannot be driven. */
        if (!fb_in_range(fb_num) || (main_fb_num != -1 && !fb_in_range(main_fb_num))) {
            printf(VS_RED "%s: frame buffer out of range in [%s], ignored\n" VS_RESET, "_initVSControl",
                   sconf_cs_get_name(cs, 0));
            continue;
        }
        fill_device(&ctl->devices[d], cs, d, fb_num, main_fb_num, format);
        _getVideoDeviceInfo(&ctl->devices[d]);
        d++;
    }
    sconf_free_cs(list);
}

extern "C" sem_t *_getAndLockVSLock(int flags)
{
    umask(0); /* for good: every file this process creates from now on */
    int oflag = ((flags & 1) ? O_CREAT : 0) | ((flags & 2) ? O_EXCL : 0);
    sem_t *sem = sem_open(VS_LOCK_NAME, oflag, 0666, 1);
    if (sem == SEM_FAILED) {
        printf(VS_RED "%s: can not get lock %s!\n" VS_RESET, "_getAndLockVSLock", VS_LOCK_NAME);
        return NULL;
    }
    // sem_wait can return early when a signal handler runs, so it is repeated until the semaphore
    // is really taken; the caller has to post it.
    while (sem_wait(sem) != 0) {
    }
    return sem;
}

extern "C" SurfaceControlBlock *_getVSControl(int flags)
{
    int oflag = O_RDWR | ((flags & 1) ? O_CREAT : 0) | ((flags & 2) ? O_EXCL : 0);
    int fd = shm_open(VS_SHMEM_NAME, oflag, 0666);
    if (fd == -1) {
        printf(VS_RED "%s: can not get share memory %s!\n" VS_RESET, "_getVSControl", VS_SHMEM_NAME);
        return NULL;
    }
    struct stat st;
    // A newly created object is empty and growing it fills it with zeros, so initialised reads 0
    // and the first process sets up the records.
    if (ftruncate(fd, VS_SHMEM_SIZE) != 0 || fstat(fd, &st) != 0) {
        close(fd);
        return NULL;
    }
    /* The mapper takes the object's status word and answers its address in this process. */
    uint32_t word;
    memcpy(&word, reinterpret_cast<const char *>(&st) + 24, sizeof word);
    int com = open(VS_MAPPER_DEVICE, O_RDWR);
    if (com < 0) {
        close(fd);
        return NULL;
    }
    int ret = ioctl(com, MXC_IPU_COM_REQ_MAP, &word);
    close(com);
    /* A failed request may leave the status word in place: never take that for an address. */
    if (ret < 0 || word == 0 || word == 0xffffffffu) {
        printf(VS_RED "%s: can not mmap share memory %d!\n" VS_RESET, "_getVSControl", fd);
        close(fd);
        return NULL;
    }
    SurfaceControlBlock *ctl = reinterpret_cast<SurfaceControlBlock *>(static_cast<uintptr_t>(word));
    if (ctl->initialised == 0) {
        _initVSControl(ctl);
        // Set last, and under the semaphore the caller holds, so another process that takes it
        // next does not run the setup again over live records.
        ctl->initialised = 1;
    }
    return ctl; /* the descriptor stays open and the block mapped for the process's life */
}

/* Opens the semaphore and the control block on first use; returns with the semaphore held. */
extern "C" int _vsLockControl(void)
{
    if (gVSctl) {
        while (sem_wait(gVSlock) != 0) {
        }
        return 0;
    }
    gVSlock = _getAndLockVSLock(1);
    if (!gVSlock) {
        printf(VS_RED "Can not create/open ipc semphone!\n" VS_RESET);
        return -1;
    }
    gVSctl = _getVSControl(1);
    if (!gVSctl) {
        printf(VS_RED "Can not create/open ipc sharememory!\n" VS_RESET);
        sem_post(gVSlock);
        return -1;
    }
    return 0;
}

extern "C" int queryVideoDevice(int index, DisplayDeviceInfo *info)
{
    if (static_cast<unsigned>(index) >= VS_MAX_DEVICES || !info)
        return -1;

    if (_vsLockControl() != 0)
        return -1;

    const SurfaceDeviceRecord *dev = &gVSctl->devices[index];
    info->max_w = dev->max_w;
    info->max_h = dev->max_h;
    if (dev->fb_num < 0) {
        sem_post(gVSlock);
        return -1;
    }
    info->fb_num = dev->fb_num;
    int count = dev->mode_count;
    if (count < 0)
        count = 0;
    if (count > VS_MAX_MODES)
        count = VS_MAX_MODES;
    info->mode_count = count;
    memcpy(info->name, dev->name, sizeof info->name);
    info->name[sizeof info->name - 1] = '\0';
    memcpy(info->modes, dev->modes, sizeof(VideoMode) * static_cast<size_t>(count));
    sem_post(gVSlock);
    return 0;
}
