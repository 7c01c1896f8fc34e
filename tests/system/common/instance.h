// Removal of a device instance: its files under RUNTIME and its IPC names ("/qov.<ns>.*",
// semaphores "sem.qov.<ns>.*").
#pragma once

#include <filesystem>
#include <string>

namespace qovsys {

inline void remove_instance(const std::string &runtime, const std::string &ns)
{
    std::error_code ec;
    std::filesystem::remove_all(runtime + "/" + ns, ec);
    const std::string p1 = "qov." + ns + ".", p2 = "sem.qov." + ns + ".";
    for (const auto &ent : std::filesystem::directory_iterator("/dev/shm", ec)) {
        std::string n = ent.path().filename().string();
        if (n.starts_with(p1) || n.starts_with(p2))
            std::filesystem::remove(ent.path(), ec);
    }
}

} // namespace qovsys
