// IPU memory requests and the shared-memory mapper.
#include "display_test.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace qovdisplay;

namespace {

// 0x490003 then 0x490054, as the buffer pool sends them; 0 on failure.
uint32_t alloc(int fd, uint32_t size)
{
    uint32_t word = size;
    if (ioctl(fd, MXC_IPU_REQ_ALLOC, &word) != 0)
        return 0;
    if (ioctl(fd, MXC_IPU_REQ_MAP, &word) != 0)
        return 0;
    return word;
}

} // namespace

TEST(DisplayIpuMemory, PageRoundedBlocksAndRelease)
{
    Fd fd("/dev/mxc_ipua");
    const size_t used = qovhost::phys_used();
    const uint32_t a = alloc(fd, 1), b = alloc(fd, 4096), c = alloc(fd, 4097);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(qovhost::phys_size(a), 4096u);
    EXPECT_EQ(qovhost::phys_size(b), 4096u);
    EXPECT_EQ(qovhost::phys_size(c), 8192u);
    EXPECT_EQ(qovhost::phys_used(), used + 16384);
    // Zeroed, and the processor's at the same address.
    auto *p = static_cast<uint8_t *>(qovhost::phys_ptr(c, 8192));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), c);
    std::vector<uint8_t> zero(8192, 0);
    EXPECT_EQ(memcmp(p, zero.data(), 8192), 0);
    memset(p, 0x77, 8192);

    for (uint32_t addr : {a, b, c})
        EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &addr), kOk);
    EXPECT_EQ(qovhost::phys_used(), used);
    EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &c), failed(EINVAL));
    uint32_t d = alloc(fd, 8192);
    ASSERT_NE(d, 0u);
    EXPECT_EQ(memcmp(qovhost::phys_ptr(d, 8192), zero.data(), 8192), 0) << "reused memory is not cleared";

    // Only memory of these requests is released or mapped; the frame buffers' is not.
    Fd fb("/dev/fba");
    uint32_t fbmem = 0;
    ASSERT_EQ(req(fb, MXC_FB_REQ_GET_ADDR, &fbmem), kOk);
    EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &fbmem), failed(EINVAL));
    uint32_t block = fbmem;
    EXPECT_EQ(req(fd, MXC_IPU_REQ_MAP, &block), failed(EINVAL));
    uint32_t zero_size = 0, huge = 0x80000000u;
    EXPECT_EQ(req(fd, MXC_IPU_REQ_ALLOC, &zero_size), failed(EINVAL));
    EXPECT_EQ(req(fd, MXC_IPU_REQ_ALLOC, &huge), failed(EINVAL));
    EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &d), kOk);
}

TEST(DisplayIpuMemory, RunsOut)
{
    Fd fd("/dev/mxc_ipua");
    // Injected: the next allocation finds no memory, the one after does.
    ASSERT_TRUE(qovhost::fault_set("mxc_ipua", qovhost::Fault::NoMemory, MXC_IPU_REQ_ALLOC, 1));
    uint32_t word = 4096;
    EXPECT_EQ(req(fd, MXC_IPU_REQ_ALLOC, &word), failed(ENOMEM));
    uint32_t a = alloc(fd, 4096);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &a), kOk);

    // Real: 32 MiB blocks until the simulated memory is gone, then all given back.
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 16; i++) {
        uint32_t w = 32u << 20;
        Res r = req(fd, MXC_IPU_REQ_ALLOC, &w);
        if (r.r != 0) {
            EXPECT_EQ(r, failed(ENOMEM));
            break;
        }
        blocks.push_back(w);
    }
    EXPECT_GE(blocks.size(), 4u);
    EXPECT_LT(blocks.size(), 16u);
    for (uint32_t addr : blocks)
        EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &addr), kOk);
    EXPECT_NE(alloc(fd, 32u << 20), 0u);
}

TEST(DisplayIpuMemory, MemoryOfEndedProcessesIsReclaimedWhenShort)
{
    Fd fd("/dev/mxc_ipua");
    pid_t child = fork();
    if (child == 0) {
        // Takes all it can and ends without releasing anything.
        int cfd = open("/dev/mxc_ipua", O_RDWR);
        int n = 0;
        while (alloc(cfd, 16u << 20))
            n++;
        _exit(n >= 4 ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_EQ(WEXITSTATUS(st), 0);
    uint32_t a = alloc(fd, 16u << 20);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(req(fd, MXC_IPU_REQ_FREE, &a), kOk);
}

TEST(DisplayMapper, MapsTheObjectNamedByItsStatusWord)
{
    int shm = shm_open("/shmem/vss_shmem", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(shm, 0);
    ASSERT_EQ(ftruncate(shm, 13356), 0);
    struct stat st {};
    ASSERT_EQ(fstat(shm, &st), 0);
    uint32_t word = 0;
    memcpy(&word, reinterpret_cast<const char *>(&st) + 24, 4);
    const uint32_t status = word;

    Fd com("/dev/ipu_com");
    ASSERT_GE(com.fd, 0);
    ASSERT_EQ(req(com, MXC_IPU_COM_REQ_MAP, &word), kOk);
    ASSERT_NE(word, 0u);
    ASSERT_NE(word, 0xFFFFFFFFu);
    auto *block = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(word));
    block[13355] = 0x42;
    // The same object through a mapping of its own, and the same address a second time.
    auto *view = static_cast<uint8_t *>(mmap(nullptr, 13356, PROT_READ, MAP_SHARED, shm, 0));
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(view[13355], 0x42);
    munmap(view, 13356);
    uint32_t again = status;
    ASSERT_EQ(req(com, MXC_IPU_COM_REQ_MAP, &again), kOk);
    EXPECT_EQ(again, word);

    // A word that names no open object of the instance fails with 0.
    uint32_t none = status ^ 0x1000;
    EXPECT_EQ(req(com, MXC_IPU_COM_REQ_MAP, &none), failed(EINVAL));
    EXPECT_EQ(none, 0u);
    // Two different objects answering to one word: refused rather than guessed.
    int other = shm_open("/shmem/vss_other", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ftruncate(other, 4096), 0);
    struct stat ost {};
    fstat(other, &ost);
    uint32_t ow = 0;
    memcpy(&ow, reinterpret_cast<const char *>(&ost) + 24, 4);
    if (ow == status) {
        uint32_t amb = status;
        EXPECT_EQ(req(com, MXC_IPU_COM_REQ_MAP, &amb), failed(EINVAL));
    }
    close(other);
    shm_unlink("/shmem/vss_other");

    // Simulated physical memory is mapped one to one.
    Phys p(4096);
    uint32_t phys = p.addr;
    EXPECT_EQ(req(com, MXC_IPU_COM_REQ_MAP, &phys), kOk);
    EXPECT_EQ(phys, p.addr);
    close(shm);
    shm_unlink("/shmem/vss_shmem");
}
