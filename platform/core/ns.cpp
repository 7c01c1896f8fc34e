// Runtime namespace of one device instance.
#include "host.h"
#include "instance_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace qovhost {

namespace {

struct Ns {
    std::string name;
    std::string dir;
};

const Ns &ns()
{
    static Ns n;
    static std::once_flag once;
    std::call_once(once, [] {
        n.name = instance_name();
        if (!valid_instance_name(n.name)) {
            fprintf(stderr, "qov: invalid QOV_NS \"%s\" (letters, digits, '_', '-', '.'; at most 64)\n",
                    n.name.c_str());
            _exit(2);
        }
        n.dir = runtime_root() + "/" + n.name;
        std::error_code ec;
        std::filesystem::create_directories(n.dir, ec);
        if (ec) {
            fprintf(stderr, "qov: cannot create runtime directory %s: %s\n", n.dir.c_str(), ec.message().c_str());
            _exit(2);
        }
    });
    return n;
}

} // namespace

const std::string &ns_name() { return ns().name; }
const std::string &ns_dir() { return ns().dir; }

bool is_instance_path(std::string_view path)
{
    static constexpr std::string_view prefixes[] = {"/sys/class/graphics/", "/sdc/", "/sda0/", "/shmem/",
                                                    "/nsem/"};
    // The prefixes end in a slash, so "/sdcard/x" does not match "/sdc/", and neither does "/sdc"
    // itself.
    for (auto p : prefixes)
        if (path.starts_with(p))
            return true;
    return path == "/etc/vpu_log_level" || path == "/usr/share/gst-vendor-plugins.conf";
}

std::string ns_path(std::string_view device_path)
{
    std::string rel(device_path);
    while (!rel.empty() && rel.front() == '/')
        rel.erase(rel.begin());
    // No way out of the instance: ".." components are dropped.
    std::string clean;
    size_t i = 0;
    // Dropped components are not resolved: "/sdc/../a" becomes "sdc/a", not "a". The last round
    // has j at the end of the string, and i = j + 1 then ends the loop.
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos)
            j = rel.size();
        std::string_view comp(rel.data() + i, j - i);
        if (!comp.empty() && comp != "." && comp != "..") {
            if (!clean.empty())
                clean += '/';
            clean += comp;
        }
        i = j + 1;
    }
    std::filesystem::path p = std::filesystem::path(ns_dir()) / "root" / clean;
    std::error_code ec;
    // The parent directories are made here so that a caller can create the file directly; an error
    // is left for that later open to report.
    std::filesystem::create_directories(p.parent_path(), ec);
    return p.string();
}

std::string ipc_name(std::string_view device_name)
{
    std::string out = "/qov." + ns_name() + ".";
    std::string_view s = device_name;
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    // "/a/b" in instance "u1000" becomes "/qov.u1000.a.b", with the leading slash as the only one.
    for (char c : s)
        out += (c == '/') ? '.' : c;
    return out;
}

std::string device_name(std::string_view path)
{
    size_t k = path.rfind('/');
    return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

} // namespace qovhost
