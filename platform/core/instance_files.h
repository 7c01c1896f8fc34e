// Where a device instance keeps its things on the host, for the programs that remove instances
// (qovinstance, the test launcher, the tests' sessions): its directory <runtime>/<ns> (ns.cpp)
// and its objects in /dev/shm, which every IPC name of the instance begins ("qov.<ns>." as
// ipc_name makes them, "sem.qov.<ns>." for its named semaphores). Header only: these programs
// link no part of the platform.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qovhost {

// An instance name: letters, digits, '_', '-' and '.', at most 64, not "." or "..".
inline bool valid_instance_name(std::string_view s)
{
    if (s.empty() || s.size() > 64 || s == "." || s == "..")
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// $QOV_RUNTIME_DIR, or the default.
inline std::string runtime_root()
{
    const char *r = std::getenv("QOV_RUNTIME_DIR");
    return r && *r ? r : "/tmp/qov-runtime";
}

// $QOV_NS, or the default instance of the user.
inline std::string instance_name()
{
    const char *e = std::getenv("QOV_NS");
    return e && *e ? e : "u" + std::to_string(getuid());
}

// True for the /dev/shm entry NAME of instance NS.
inline bool is_instance_shm(const std::string &name, const std::string &ns)
{
    return name.starts_with("qov." + ns + ".") || name.starts_with("sem.qov." + ns + ".");
}

// Removes instance NS under RUNTIME: its directory and its objects in /dev/shm; with
// NAMED_AFTER also the directories of the instances named "<ns>.*" (the sub-instances of a
// test). Their objects in /dev/shm go in any case: "qov.<ns>.x.y" may be theirs or NS's own,
// the names cannot tell. Returns what it removed; what is not there is no error, and an
// invalid NS removes nothing.
inline std::vector<std::string> remove_instance_files(const std::string &runtime, const std::string &ns,
                                                      bool named_after = false)
{
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    if (!valid_instance_name(ns))
        return removed;
    // Entries of DIR whose names KEEP takes, removed one by one after the listing.
    auto remove_in = [&removed](const std::string &dir, auto keep) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (keep(it->path().filename().string()))
                found.push_back(it->path());
        for (const fs::path &p : found) {
            std::error_code rc;
            fs::remove_all(p, rc);
            if (!rc)
                removed.push_back(p.string());
        }
    };
    remove_in(runtime, [&](const std::string &n) { return n == ns || (named_after && n.starts_with(ns + ".")); });
    remove_in("/dev/shm", [&](const std::string &n) { return is_instance_shm(n, ns); });
    return removed;
}

} // namespace qovhost
