// qovinstance: removes a device instance of the host platform.
//
//   qovinstance [--ns NAME] remove
//
// The instance is NAME, else $QOV_NS, else the user's ("u<uid>"), under $QOV_RUNTIME_DIR
// (default /tmp/qov-runtime). remove deletes its directory (device files, segments, the
// video-surface configuration) and its objects in /dev/shm, and prints what it removed. While a
// process still uses the instance (maps one of its files or objects) nothing is removed: end the
// service first (it ends on SIGTERM). Exit status: 0 removed or nothing there, 1 in use or not
// all removed, 2 usage error.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/core/instance_files.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void usage(const char *why)
{
    if (why)
        std::fprintf(stderr, "qovinstance: %s\n", why);
    std::fprintf(stderr, "usage: qovinstance [--ns NAME] remove\n");
    std::exit(2);
}

// A process other than this one that maps a file of the instance: its id, or 0.
pid_t user_of(const std::string &dir, const std::string &ns, std::string *comm)
{
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto &ent : fs::directory_iterator("/proc", ec)) {
        const std::string n = ent.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(n));
        if (pid == self)
            continue;
        std::ifstream maps(ent.path() / "maps");
        for (std::string line; std::getline(maps, line);) {
            const size_t slash = line.find('/');
            if (slash == std::string::npos)
                continue;
            const std::string_view path = std::string_view(line).substr(slash);
            bool ours = path.starts_with(dir + "/");
            if (!ours && path.starts_with("/dev/shm/")) {
                std::string name(path.substr(9));
                ours = qovhost::is_instance_shm(name.substr(0, name.find(' ')), ns);
            }
            if (ours) {
                std::ifstream(ent.path() / "comm") >> *comm;
                return pid;
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string ns = qovhost::instance_name();
    const char *action = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--ns") {
            if (++i >= argc)
                usage("missing value of --ns");
            ns = argv[i];
        } else if (a == "--help" || a == "-h") {
            usage(nullptr);
        } else if (!action && !a.starts_with("-")) {
            action = argv[i];
        } else {
            usage((std::string("unexpected ") + argv[i]).c_str());
        }
    }
    if (!action || std::strcmp(action, "remove") != 0)
        usage(action ? (std::string("unknown action ") + action).c_str() : "no action");
    if (!qovhost::valid_instance_name(ns))
        usage(("invalid instance name \"" + ns + "\" (letters, digits, '_', '-', '.'; at most 64)").c_str());

    const std::string runtime = qovhost::runtime_root();
    const std::string dir = runtime + "/" + ns;
    std::string comm;
    if (pid_t pid = user_of(dir, ns, &comm)) {
        std::fprintf(stderr, "qovinstance: instance %s is in use by process %d (%s); end it first\n", ns.c_str(),
                     static_cast<int>(pid), comm.c_str());
        return 1;
    }
    const std::vector<std::string> removed = qovhost::remove_instance_files(runtime, ns);
    for (const std::string &r : removed)
        std::printf("removed %s\n", r.c_str());
    if (removed.empty())
        std::printf("instance %s: nothing to remove\n", ns.c_str());
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        std::fprintf(stderr, "qovinstance: %s could not be removed\n", dir.c_str());
        return 1;
    }
    return 0;
}
