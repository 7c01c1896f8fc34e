// Removal of a benchmark's device instance: its directory under $QOV_RUNTIME_DIR and its IPC
// objects in /dev/shm.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qovbench {

inline void remove_instance(const std::string &ns)
{
    const char *rt = getenv("QOV_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(std::string(rt && *rt ? rt : "/tmp/qov-runtime") + "/" + ns, ec);
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        std::string n = e.path().filename().string();
        if (n.starts_with("qov." + ns + ".") || n.starts_with("sem.qov." + ns + "."))
            std::filesystem::remove(e.path(), ec);
    }
}

} // namespace qovbench
