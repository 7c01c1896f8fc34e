// Every test process works in a device instance of its own, removed with its IPC objects when
// it ends, so that each test starts from the devices' initial state.
#include "host.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class FreshInstance : public testing::Environment {
public:
    void SetUp() override
    {
        const char *base = getenv("QOV_NS");
        std::string ns = std::string(base && *base ? base : "t.display") + "." + std::to_string(getpid());
        setenv("QOV_NS", ns.c_str(), 1);
        ns_ = qovhost::ns_name();
        dir_ = qovhost::ns_dir();
        owner_ = getpid();
    }
    void TearDown() override
    {
        if (getpid() != owner_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        const std::string p1 = "qov." + ns_ + ".", p2 = "sem.qov." + ns_ + ".";
        for (const auto &ent : std::filesystem::directory_iterator("/dev/shm", ec)) {
            std::string n = ent.path().filename().string();
            if (n.starts_with(p1) || n.starts_with(p2))
                std::filesystem::remove(ent.path(), ec);
        }
    }

private:
    std::string ns_, dir_;
    pid_t owner_ = 0;
};

const auto *g_env = testing::AddGlobalTestEnvironment(new FreshInstance);

} // namespace
