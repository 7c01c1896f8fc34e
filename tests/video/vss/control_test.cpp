// Video-surface control block and semaphore: creation, one initialisation across processes,
// the shared layout, the device query and its failures, and the teardown entry points.
#include "vss_fixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace vsstest;

namespace {

const char *const kTwoDevices =
    "# two displays\n"
    "[LCD]\nfb_num=1\nformat=RGBP\nmode0=U:1280x800p-60\nmode1=bad\nmode2=U:720x480i-30\n"
    "[HDMI-OUT]\nfb_num=2\nmain_fb_num=3\nformat=UYVY\n";

class Control : public ::testing::Test {
protected:
    void SetUp() override { clean_instance(); }

    static bool exists_sem()
    {
        sem_t *s = sem_open(VS_LOCK_NAME, 0);
        if (s == SEM_FAILED)
            return false;
        sem_close(s);
        return true;
    }
    static bool exists_shm()
    {
        int fd = shm_open(VS_SHMEM_NAME, O_RDWR, 0);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }
    static int sem_count()
    {
        sem_t *s = sem_open(VS_LOCK_NAME, 0);
        if (s == SEM_FAILED)
            return -100;
        int v = -100;
        sem_getvalue(s, &v);
        sem_close(s);
        return v;
    }
    // Runs FN in a child process with its output in a file; returns the exit status and output.
    template <class F> static std::pair<int, std::string> in_child(F fn)
    {
        std::string out = qovhost::ns_dir() + "/child-" + std::to_string(counter_++);
        pid_t pid = fork();
        if (pid == 0) {
            fflush(stdout);
            if (!freopen(out.c_str(), "w", stdout))
                _exit(99);
            int rc = fn();
            fflush(stdout);
            _exit(rc);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        FILE *f = ::fopen(out.c_str(), "r");
        std::string text;
        if (f) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
    }
    static inline int counter_ = 0;
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST_F(Control, QueryConfiguredUnconfiguredAndOutOfRange)
{
    write_config(kTwoDevices);
    DisplayDeviceInfo info;
    memset(&info, 0x7f, sizeof info);
    testing::internal::CaptureStdout();
    ASSERT_EQ(queryVideoDevice(0, &info), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(info.name, "LCD");
    EXPECT_EQ(info.fb_num, 1);
    EXPECT_EQ(info.max_w, 0); // modes on its own frame buffer: sized when a surface is made
    EXPECT_EQ(info.max_h, 0);
    ASSERT_EQ(info.mode_count, 2);
    EXPECT_EQ(info.modes[0].width, 1280);
    EXPECT_EQ(info.modes[1].interlaced, 1);
    EXPECT_EQ(info.modes[2].width, 0x7f7f7f7f); // only mode_count modes are copied
    EXPECT_EQ(count(out, "_getVideoDeviceInfo\n"), 2u);
    EXPECT_NE(out.find("\033[1;34mMAX resolution 1120x720\n\033[0m"), std::string::npos) << out;

    ASSERT_EQ(queryVideoDevice(1, &info), 0);
    EXPECT_STREQ(info.name, "HDMI-OU");
    EXPECT_EQ(info.fb_num, 2);
    EXPECT_EQ(info.max_w, 1120);
    EXPECT_EQ(info.max_h, 720);
    EXPECT_EQ(info.mode_count, 0);

    // Unconfigured: the size is written, the rest left alone.
    memset(&info, 0x7f, sizeof info);
    EXPECT_EQ(queryVideoDevice(2, &info), -1);
    EXPECT_EQ(info.max_w, 0);
    EXPECT_EQ(info.max_h, 0);
    EXPECT_EQ(info.fb_num, 0x7f7f7f7f);
    EXPECT_EQ(info.name[0], 0x7f);

    // Out of range: nothing is touched.
    memset(&info, 0x7f, sizeof info);
    for (int index : {6, 7, -1, 1 << 30}) {
        EXPECT_EQ(queryVideoDevice(index, &info), -1) << index;
        EXPECT_EQ(info.max_w, 0x7f7f7f7f) << index;
    }
    EXPECT_EQ(queryVideoDevice(0, nullptr), -1);

    EXPECT_EQ(sem_count(), 1); // every query posted what it took
    mode_t m = umask(022);
    EXPECT_EQ(m, 0u);
}

TEST_F(Control, OutOfRangeIndexTouchesNothing)
{
    DisplayDeviceInfo info{};
    EXPECT_EQ(queryVideoDevice(6, &info), -1);
    EXPECT_EQ(queryVideoDevice(-3, &info), -1);
    EXPECT_FALSE(exists_sem());
    EXPECT_FALSE(exists_shm());
}

TEST_F(Control, NoConfigurationFileGivesNoDevice)
{
    DisplayDeviceInfo info{};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(queryVideoDevice(i, &info), -1) << i;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(exists_sem());
    EXPECT_TRUE(exists_shm());
    EXPECT_EQ(sem_count(), 1);
    ASSERT_NE(gVSctl, nullptr);
    EXPECT_EQ(gVSctl->initialised, 1);
}

// The block as another process sees it: the object's size and the words at their offsets.
TEST_F(Control, SharedLayout)
{
    write_config(kTwoDevices);
    auto [rc, out] = in_child([] {
        DisplayDeviceInfo info;
        return queryVideoDevice(0, &info) == 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 0) << out;

    int fd = shm_open(VS_SHMEM_NAME, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 13356);
    void *p = mmap(nullptr, 13356, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    const auto *bytes = static_cast<const uint8_t *>(p);
    auto word = [&](size_t off) {
        int32_t v;
        memcpy(&v, bytes + off, 4);
        return v;
    };
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(word(316 * i + 0), i + 1);  // id
        EXPECT_EQ(word(316 * i + 96), 0);     // status
    }
    const size_t dev0 = 2528, dev1 = 2528 + 320;
    EXPECT_EQ(word(dev0 + 4), 1);             // fb_num
    EXPECT_EQ(word(dev0 + 8), 1);             // main_fb_num
    EXPECT_EQ(static_cast<uint32_t>(word(dev0 + 32)), 0x50424752u);
    EXPECT_EQ(word(dev0 + 60), 1);            // dev_id
    EXPECT_EQ(word(dev0 + 244), 4);           // vsmax
    EXPECT_EQ(word(dev0 + 252), 2);           // mode_count
    EXPECT_EQ(word(dev0 + 260), 1);           // close
    EXPECT_EQ(word(dev0 + 264), 1280);        // modes[0].width
    EXPECT_EQ(word(dev0 + 264 + 16 + 12), 1); // modes[1].interlaced
    EXPECT_STREQ(reinterpret_cast<const char *>(bytes + dev0 + 312), "LCD");
    EXPECT_EQ(word(dev1 + 8), 3);
    EXPECT_EQ(word(dev1 + 52), 1120);         // max_w
    EXPECT_EQ(word(dev1 + 56), 720);          // max_h
    for (int j = 2; j < 6; j++) {
        EXPECT_EQ(word(2528 + 320 * j + 4), -1);
        EXPECT_EQ(word(2528 + 320 * j + 8), -1);
        EXPECT_EQ(word(2528 + 320 * j + 60), j + 1);
    }
    EXPECT_EQ(word(4448), 1);                 // initialised
    bool reserved_zero = true;
    for (size_t off = 4452; off < 13356; off++)
        reserved_zero &= bytes[off] == 0;
    EXPECT_TRUE(reserved_zero);
    munmap(p, 13356);
}

// The first process initialises the block; later ones, and concurrent ones, find it done and do
// not read the file.
TEST_F(Control, InitialisedOnceAcrossProcesses)
{
    write_config(kTwoDevices);
    constexpr int kChildren = 4;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::string outs[kChildren];
    pid_t pids[kChildren];
    for (int i = 0; i < kChildren; i++) {
        outs[i] = qovhost::ns_dir() + "/init-" + std::to_string(i);
        pids[i] = fork();
        if (pids[i] == 0) {
            close(go[1]);
            if (!freopen(outs[i].c_str(), "w", stdout))
                _exit(99);
            char c;
            if (read(go[0], &c, 1) != 0) // released together when the pipe closes
                _exit(98);
            DisplayDeviceInfo a, b;
            int ok = queryVideoDevice(0, &a) == 0 && queryVideoDevice(1, &b) == 0 && strcmp(a.name, "LCD") == 0 &&
                     b.max_w == 1120 && queryVideoDevice(2, &b) == -1;
            fflush(stdout);
            _exit(ok ? 0 : 1);
        }
    }
    close(go[0]);
    close(go[1]);
    std::string all;
    for (int i = 0; i < kChildren; i++) {
        int st = 0;
        waitpid(pids[i], &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << i;
        FILE *f = ::fopen(outs[i].c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        all.append(buf, n);
        fclose(f);
    }
    EXPECT_EQ(count(all, "_getVideoDeviceInfo\n"), 2u) << all;

    // A changed file is not read again while the block lives.
    write_config("[OTHER]\nfb_num=0\nformat=RGBP\n");
    auto [rc, out] = in_child([] {
        DisplayDeviceInfo info;
        return queryVideoDevice(0, &info) == 0 && strcmp(info.name, "LCD") == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(sem_count(), 1);
}

// While another process holds the semaphore, a first query waits before it creates the block.
TEST_F(Control, SemaphoreGuardsCreation)
{
    write_config(kTwoDevices);
    umask(0);
    sem_t *held = sem_open(VS_LOCK_NAME, O_CREAT, 0666, 1);
    ASSERT_NE(held, SEM_FAILED);
    ASSERT_EQ(sem_wait(held), 0);

    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(done[0]);
        if (!freopen("/dev/null", "w", stdout))
            _exit(99);
        DisplayDeviceInfo info;
        int rc = queryVideoDevice(0, &info);
        char c = rc == 0 ? 'y' : 'n';
        _exit(write(done[1], &c, 1) == 1 ? 0 : 1);
    }
    close(done[1]);
    // The child cannot get past the semaphore: no block, no answer.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(done[0], &set);
    timeval tv{0, 300000};
    EXPECT_EQ(select(done[0] + 1, &set, nullptr, nullptr, &tv), 0);
    EXPECT_FALSE(exists_shm());

    ASSERT_EQ(sem_post(held), 0);
    char c = 0;
    EXPECT_EQ(read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(exists_shm());
    EXPECT_EQ(sem_count(), 1);
    sem_close(held);
    close(done[0]);
}

// Failures of the first use leave the process ready to try again.
TEST_F(Control, FirstUseFailuresAreRetried)
{
    write_config(kTwoDevices);
    // Something in the way of each IPC name: a directory where the object would be.
    std::string sem_path = "/dev/shm/sem." + qovhost::ipc_name(VS_LOCK_NAME).substr(1);
    std::string shm_path = "/dev/shm/" + qovhost::ipc_name(VS_SHMEM_NAME).substr(1);
    DisplayDeviceInfo info{};

    ASSERT_EQ(mkdir(sem_path.c_str(), 0700), 0) << sem_path;
    testing::internal::CaptureStdout();
    EXPECT_EQ(queryVideoDevice(0, &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[1;31m_getAndLockVSLock: can not get lock /nsem/vss_lock!\n\033[0m"
              "\033[1;31mCan not create/open ipc semphone!\n\033[0m");
    rmdir(sem_path.c_str());

    ASSERT_EQ(mkdir(shm_path.c_str(), 0700), 0) << shm_path;
    testing::internal::CaptureStdout();
    EXPECT_EQ(queryVideoDevice(0, &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[1;31m_getVSControl: can not get share memory /shmem/vss_shmem!\n\033[0m"
              "\033[1;31mCan not create/open ipc sharememory!\n\033[0m");
    EXPECT_EQ(gVSctl, nullptr);
    EXPECT_EQ(sem_count(), 1);
    rmdir(shm_path.c_str());

    // The mapper does not open, or fails its request.
    ASSERT_TRUE(qovhost::fault_set("ipu_com", qovhost::Fault::Open, 0, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(queryVideoDevice(0, &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[1;31mCan not create/open ipc sharememory!\n\033[0m");
    ASSERT_TRUE(qovhost::fault_set("ipu_com", qovhost::Fault::Request, 0, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(queryVideoDevice(0, &info), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("\033[1;31m_getVSControl: can not mmap share memory ", 0), 0u) << out;
    EXPECT_NE(out.find("!\n\033[0m\033[1;31mCan not create/open ipc sharememory!\n\033[0m"), std::string::npos) << out;
    EXPECT_EQ(gVSctl, nullptr);
    EXPECT_EQ(sem_count(), 1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(queryVideoDevice(0, &info), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(info.name, "LCD");
    EXPECT_EQ(sem_count(), 1);
}

TEST_F(Control, TeardownEntriesWithNothingToDo)
{
    DisplayDeviceInfo info{};
    write_config(kTwoDevices);
    testing::internal::CaptureStdout();
    ASSERT_EQ(queryVideoDevice(0, &info), 0);
    testing::internal::GetCapturedStdout();
    // Hold the semaphore: neither call may wait on it.
    sem_t *s = sem_open(VS_LOCK_NAME, 0);
    ASSERT_NE(s, SEM_FAILED);
    ASSERT_EQ(sem_wait(s), 0);
    destroyVideoSurface(nullptr);
    video_surface_destroy();
    EXPECT_EQ(gvslocal, nullptr);
    // A pointer that is no surface of the block is not followed.
    SurfaceRecord *stray = reinterpret_cast<SurfaceRecord *>(reinterpret_cast<char *>(gVSctl) + 4);
    destroyVideoSurface(stray);
    EXPECT_EQ(gVSctl->surfaces[0].id, 1);
    sem_post(s);
    sem_close(s);
}

// The block-side bookkeeping of a teardown: off the process's list and the device's stacking
// list, the slot freed, the device no longer set up when its last surface goes.
TEST_F(Control, TeardownFreesTheSlot)
{
    DisplayDeviceInfo info{};
    write_config(kTwoDevices);
    testing::internal::CaptureStdout();
    ASSERT_EQ(queryVideoDevice(0, &info), 0);
    testing::internal::GetCapturedStdout();
    SurfaceControlBlock *b = gVSctl;
    SurfaceDeviceRecord &dev = b->devices[0];
    // Surfaces 2 and 5 on device 1 (2 at the bottom), both created by this process, 5 newest.
    for (int id : {2, 5}) {
        b->surfaces[id - 1].status = VS_STATUS_SHOWN;
        b->surfaces[id - 1].dev_id = 1;
    }
    dev.head = 2;
    b->surfaces[1].next = 5;
    dev.count = 2;
    dev.set_up = 1;
    gvslocal = &b->surfaces[4];
    b->surfaces[4].local_next = 2;

    const int page = _vsDrawPage(&dev);
    testing::internal::CaptureStdout();
    destroyVideoSurface(&b->surfaces[1]);
    // The device steps of the teardown print before the layer's line.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith("\033[1;34mVS1 destroyed, force=0!\n\033[0m"));
    EXPECT_EQ(b->surfaces[1].status, VS_STATUS_FREE);
    EXPECT_EQ(dev.head, 5);
    EXPECT_EQ(dev.count, 1);
    EXPECT_EQ(dev.set_up, 1);
    // Every page to be cleared; the redraw drew no frame and cleared the page it showed.
    EXPECT_EQ(dev.clear_mask, ~(1u << page));
    EXPECT_EQ(gvslocal, &b->surfaces[4]);
    EXPECT_EQ(b->surfaces[4].local_next, 0u);

    testing::internal::CaptureStdout();
    video_surface_destroy();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith("\033[1;34mVS4 destroyed, force=1!\n\033[0m"));
    EXPECT_EQ(b->surfaces[4].status, VS_STATUS_FREE);
    EXPECT_EQ(dev.head, 0);
    EXPECT_EQ(dev.count, 0);
    EXPECT_EQ(dev.set_up, 0);
    EXPECT_EQ(gvslocal, nullptr);
    EXPECT_EQ(sem_count(), 1);
}

} // namespace
