// qovmsg: sends one command message to the player service and prints what it answered.
//
//   qovmsg [--ns NAME] [--timeout MS] [--wait MS] [--file PATH] [--name NAME] COMMAND [INT...]
//   qovmsg [--ns NAME] [--timeout MS] [--wait MS] [--file PATH] [--name NAME] --raw [--type T]
//          [--size S] [--no-reply] CODE [INT...]
//   qovmsg --help
//
// The options may also come after COMMAND or CODE, as long as they come before the first INT.
// COMMAND is a code or its name (player/gst_msg_commands.h) and takes exactly the numbers its
// row names; SetVideoFile and OpenAndPlay also want --file. The message is the 520-byte command
// message: type 25, size 512, the code, up to six 32-bit arguments, the id and pattern of a
// reply event flag created for this call, and the file name. The service is found by its global
// name (NAME, default "qovplay", converted to TRON code); when no such name is registered the
// message goes to receiver id 2. With --wait, a service that is not there yet is looked for
// again every 50 ms for up to MS ms. For the query commands the first arguments are addresses of
// 32-bit result variables in shared memory (Smalloc), each filled with 0xa5a5a5a5 beforehand so
// that a value the service did not store shows; the INTs given follow them. The values are
// printed as one line of name=value pairs; other commands print "ok". --raw sends any type, size
// field and code with the INTs as arguments and no result addresses; it still waits for the
// reply flag unless --no-reply is given.
//
// Exit status: 0 on reply, 1 when no reply came within the time-out (default 40000 ms, -1 waits
// for ever; it covers waiting for room in a full mailbox too) or the message could not be sent,
// 2 on a usage error. After a time-out the result
// variables are left allocated, since the service may still store into them.
#include <tk/tkse.h>

#include "platform/tkse/tkse_host.h"
#include "player/gst_msg_commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kType = MS_TYPE1;
constexpr int32_t kBodySize = 512;
constexpr size_t kMsgLen = 520;
constexpr size_t kOffCommand = 8, kOffArgs = 16, kOffFlagId = 256, kOffFlagPtn = 260, kOffFile = 264;
constexpr size_t kFileMax = 255;
constexpr UW kReplyPattern = 0x1;
constexpr uint32_t kUnset = 0xa5a5a5a5u;
constexpr int kWaitStepMs = 50;

const char kUsage[] =
    "usage: qovmsg [--ns NAME] [--timeout MS] [--wait MS] [--file PATH] [--name NAME] COMMAND [INT...]\n"
    "       qovmsg [--ns NAME] [--timeout MS] [--wait MS] [--file PATH] [--name NAME] --raw [--type T]\n"
    "              [--size S] [--no-reply] CODE [INT...]\n"
    "       qovmsg --help\n";

// The words of a space-separated list of names.
std::vector<std::string_view> words(std::string_view list)
{
    std::vector<std::string_view> w;
    while (!list.empty()) {
        size_t sp = list.find(' ');
        if (sp != 0)
            w.push_back(list.substr(0, sp));
        list.remove_prefix(sp == std::string_view::npos ? list.size() : sp + 1);
    }
    return w;
}

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "qovmsg: %s\n%s(qovmsg --help lists the commands)\n", why, kUsage);
    exit(2);
}

// The commands with their numbers and what is printed, as player/commands.md has them.
[[noreturn]] void help()
{
    printf("%s"
           "Sends one command message to the player service of the device instance (QOV_NS, default one\n"
           "per user) and waits for its reply: \"ok\", or the results as name=value pairs.\n"
           "  --ns NAME      device instance (instead of QOV_NS)\n"
           "  --timeout MS   for room in the mailbox and the reply (default 40000, -1 for ever)\n"
           "  --wait MS      look for a service that is not there yet for up to MS ms\n"
           "  --file PATH    the message's file name (SetVideoFile, OpenAndPlay)\n"
           "  --name NAME    the service's global name (default qovplay)\n"
           "  --raw          send CODE and the INTs as they are; --type, --size, --no-reply with it\n"
           "Exit status: 0 replied, 1 no reply or not sent, 2 usage error. The reply says only that\n"
           "the command was performed: a refusal shows in GetPlayerStatus and the service's output.\n"
           "Commands: code name numbers [-> printed]\n",
           kUsage);
    for (const qovmf_command_desc &c : qovmf_commands) {
        std::string line = std::string(c.name) + (c.file ? " --file PATH" : "") + (*c.args ? " " : "") + c.args;
        if (*c.results) {
            line += "  ->";
            for (std::string_view r : words(c.results))
                line += " " + std::string(r) + "=";
        }
        // The description beside the command, or under it when the command is long.
        if (line.size() <= 40)
            printf("  %2u %-40s %s\n", c.code, line.c_str(), c.what);
        else
            printf("  %2u %s\n  %2s %-40s %s\n", c.code, line.c_str(), "", "", c.what);
    }
    printf("Status: 0 not initialised, 1 stopped, 2 playing, 3 paused, 4 fast forward or rewind.\n"
           "What each command does in which state: player/commands.md.\n");
    exit(0);
}

// A 32-bit number, signed or not, decimal or 0x hexadecimal.
bool parse_int(const char *s, int32_t *out)
{
    if (!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    bool hex = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'));
    long long v = hex ? static_cast<long long>(strtoull(s, &end, 16)) : strtoll(s, &end, 10);
    if (errno || *end || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

void put32(std::vector<uint8_t> &m, size_t off, int32_t v)
{
    if (off + 4 <= m.size())
        memcpy(m.data() + off, &v, 4);
}

} // namespace

int main(int argc, char **argv)
{
    const char *ns = nullptr, *file = "", *name = qovtkse::kServiceName;
    int32_t timeout = 40000, wait = 0, type = kType, size = kBodySize;
    bool raw = false, no_reply = false, type_given = false, size_given = false, file_given = false;
    int i = 1;
    auto value = [&](const char *opt) -> const char * {
        if (i + 1 >= argc)
            usage((std::string("missing value of ") + opt).c_str());
        return argv[++i];
    };
    // Options, then the command, then the numbers; options may also follow the command.
    const char *command = nullptr;
    std::vector<const char *> numbers;
    for (; i < argc; i++) {
        std::string_view a = argv[i];
        bool option = a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
        if (!option || !numbers.empty()) {
            if (!command)
                command = argv[i];
            else
                numbers.push_back(argv[i]);
            continue;
        }
        if (a == "--help" || a == "-h") {
            help();
        } else if (a == "--ns") {
            ns = value("--ns");
        } else if (a == "--timeout") {
            if (!parse_int(value("--timeout"), &timeout) || timeout < TMO_FEVR)
                usage("--timeout wants milliseconds (-1 waits for ever)");
        } else if (a == "--wait") {
            if (!parse_int(value("--wait"), &wait) || wait < 0)
                usage("--wait wants milliseconds");
        } else if (a == "--file") {
            file = value("--file");
            file_given = true;
            if (strlen(file) > kFileMax)
                usage("--file is longer than 255 bytes");
        } else if (a == "--name") {
            name = value("--name");
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "--type") {
            type_given = true;
            if (!parse_int(value("--type"), &type))
                usage("--type wants a number");
        } else if (a == "--size") {
            size_given = true;
            if (!parse_int(value("--size"), &size))
                usage("--size wants a number");
        } else if (a == "--no-reply") {
            no_reply = true;
        } else {
            usage((std::string("unknown option ") + argv[i]).c_str());
        }
    }
    if (!command)
        usage("no command");
    if (!raw && (type_given || size_given || no_reply))
        usage("--type, --size and --no-reply go with --raw");

    int32_t code = -1;
    const qovmf_command_desc *desc = nullptr;
    if (raw) {
        if (!parse_int(command, &code))
            usage("CODE must be a number");
    } else {
        if (parse_int(command, &code)) {
            if (code < 0 || static_cast<uint32_t>(code) >= qovmf_command_count)
                usage(("command code out of 0 to " + std::to_string(qovmf_command_count - 1)).c_str());
        } else {
            std::string_view c = command;
            if (c.starts_with("qovmf_c_"))
                c.remove_prefix(8);
            code = -1;
            for (const qovmf_command_desc &d : qovmf_commands)
                if (code < 0 && c == d.name)
                    code = static_cast<int32_t>(d.code);
            if (code < 0)
                usage((std::string("unknown command ") + command).c_str());
        }
        desc = &qovmf_commands[code];
    }
    std::vector<int32_t> ints;
    for (const char *n : numbers) {
        int32_t v;
        if (!parse_int(n, &v))
            usage((std::string("not a 32-bit number: ") + n).c_str());
        ints.push_back(v);
    }
    int nres = 0;
    if (desc) {
        // Exactly the numbers the command takes: a missing one would reach the service as 0.
        nres = qovmf_word_count(desc->results);
        const int nargs = qovmf_word_count(desc->args);
        if (static_cast<int>(ints.size()) != nargs) {
            std::string why = std::string(desc->name) + " takes ";
            why += nargs == 0 ? std::string("no numbers")
                              : std::to_string(nargs) + (nargs == 1 ? " number: " : " numbers: ") + desc->args;
            usage(why.c_str());
        }
        if (desc->file && !file_given)
            usage((std::string(desc->name) + " wants --file PATH").c_str());
    } else if (ints.size() > 6) {
        usage("at most six arguments");
    }

    if (ns && setenv("QOV_NS", ns, 1) != 0)
        usage("cannot set QOV_NS");

    // The message. A raw size field larger than the command body gets a buffer to match, so that
    // the bytes the platform reads are the sender's own.
    size_t len = kMsgLen;
    if (size > kBodySize && size <= (1 << 20))
        len = 8 + static_cast<size_t>(size);
    std::vector<uint8_t> msg(len, 0);
    put32(msg, 0, type);
    put32(msg, 4, size);
    put32(msg, kOffCommand, code);

    int32_t *res = nullptr;
    if (nres) {
        res = static_cast<int32_t *>(Smalloc(nres * sizeof(int32_t)));
        if (!res) {
            fprintf(stderr, "qovmsg: no shared memory for the results\n");
            return 1;
        }
        for (int k = 0; k < nres; k++) {
            uint32_t u = kUnset;
            memcpy(&res[k], &u, 4);
            put32(msg, kOffArgs + 4 * k, static_cast<int32_t>(reinterpret_cast<uintptr_t>(&res[k])));
        }
    }
    for (size_t k = 0; k < ints.size(); k++)
        put32(msg, kOffArgs + 4 * (nres + k), ints[k]);
    memcpy(msg.data() + kOffFile, file, strlen(file) + 1);

    W flg = 0;
    bool want_reply = !(raw && no_reply);
    if (want_reply) {
        flg = tkse_cre_flg(0, 0);
        if (flg <= 0) {
            fprintf(stderr, "qovmsg: cannot create the reply flag (%#x)\n", static_cast<unsigned>(flg));
            Sfree(res);
            return 1;
        }
        put32(msg, kOffFlagId, flg);
        put32(msg, kOffFlagPtn, static_cast<int32_t>(kReplyPattern));
    }

    // The receiver: the process registered under NAME, else receiver id 2.
    std::vector<TC> tname(strlen(name) + 1);
    const bool named = eucstotcs(tname.data(), name) > 0;
    auto find_receiver = [&] {
        W v = 0;
        return named && tkse_get_nam(tname.data(), &v) == E_OK ? v : W(qovtkse::kServiceId);
    };

    // One time-out for the whole call: the room in the receiver's mailbox, then the reply. It
    // starts once a receiver is there.
    const auto wait_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    W receiver;
    ER er;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        receiver = find_receiver();
        start = std::chrono::steady_clock::now();
        er = qovtkse::snd_msg_tmo(receiver, msg.data(), timeout);
        if (er != E_NOEXS || start >= wait_end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
    if (er < 0) {
        if (er == E_TMOUT)
            fprintf(stderr, "qovmsg: the mailbox of receiver %d stayed full for %d ms\n", receiver, timeout);
        else
            fprintf(stderr, "qovmsg: cannot send to receiver %d (%s)\n", receiver,
                    er == E_NOEXS ? "no such receiver" : er == E_PAR ? "message refused" : "error");
        if (flg > 0)
            tkse_del_flg(flg);
        Sfree(res);
        return 1;
    }
    if (!want_reply) {
        printf("ok\n");
        return 0;
    }
    TMO left = timeout;
    if (timeout > 0) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        left = static_cast<TMO>(std::max<long long>(timeout - spent.count(), 0));
        if (left == 0)
            left = TMO_POL;
    }
    UW got = 0;
    er = tkse_wai_flg(flg, kReplyPattern, TWF_ORW | TWF_CLR, &got, left);
    tkse_del_flg(flg);
    if (er < 0) {
        if (er == E_TMOUT)
            fprintf(stderr, "qovmsg: no reply from receiver %d within %d ms\n", receiver, timeout);
        else
            fprintf(stderr, "qovmsg: waiting for the reply failed (%#x)\n", static_cast<unsigned>(er));
        return 1; // the result variables stay allocated: the service may still store into them
    }

    if (nres == 0) {
        printf("ok\n");
    } else {
        // name=value for each result; the state of GetPlayerStatus is one byte.
        std::string line;
        std::vector<std::string_view> names = words(desc->results);
        for (int k = 0; k < nres; k++) {
            std::string value = std::to_string(res[k]);
            if (code == qovmf_c_GetPlayerStatus && k == 0) {
                uint8_t b;
                memcpy(&b, &res[k], 1);
                value = std::to_string(b);
            }
            line += (k ? " " : "") + std::string(names[k]) + "=" + value;
        }
        printf("%s\n", line.c_str());
    }
    Sfree(res);
    return 0;
}
