// Command message with reply flag, sender to service and back, between two processes; beside
// it a bare POSIX message-queue ping-pong of the same message size. Prints the ratio.
#include <tk/tkse.h>

#include <benchmark/benchmark.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mqueue.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kMsgLen = 520;
constexpr int32_t kStop = 99;

struct CmdMsg {
    int32_t type, size, command, reserved1;
    int32_t args[6];
    uint8_t reserved2[216];
    int32_t reply_flag_id;
    uint32_t reply_flag_pattern;
    char file_name[256];
};
static_assert(sizeof(CmdMsg) == kMsgLen);

// A service-like receiver: takes every command message and sets its reply flag.
void serve()
{
    CmdMsg m{};
    for (;;) {
        if (tkse_rcv_msg(1 << 24, &m, sizeof m, 0) < 0)
            _exit(1);
        if (m.reply_flag_id)
            tkse_set_flg(m.reply_flag_id, m.reply_flag_pattern);
        if (m.command == kStop)
            _exit(0);
    }
}

void BM_TkseMessageWithReplyFlag(benchmark::State &state)
{
    pid_t child = fork();
    if (child == 0)
        serve();
    W flg = tkse_cre_flg(0, 0);
    CmdMsg m{};
    m.type = 25;
    m.size = 512;
    m.command = 11;
    m.reply_flag_id = flg;
    m.reply_flag_pattern = 1;
    // Until the child holds receiver id 2.
    while (tkse_snd_msg(2, &m, 0) == E_NOEXS)
        usleep(1000);
    UW got;
    tkse_wai_flg(flg, 1, TWF_ORW | TWF_CLR, &got, TMO_FEVR);
    for (auto _ : state) {
        if (tkse_snd_msg(2, &m, 0) != E_OK ||
            tkse_wai_flg(flg, 1, TWF_ORW | TWF_CLR, &got, 5000) != E_OK) {
            state.SkipWithError("no reply");
            break;
        }
    }
    m.command = kStop;
    m.reply_flag_id = 0;
    tkse_snd_msg(2, &m, 0);
    waitpid(child, nullptr, 0);
    tkse_del_flg(flg);
}
BENCHMARK(BM_TkseMessageWithReplyFlag)->UseRealTime();

void BM_PosixMqPingPong(benchmark::State &state)
{
    std::string base = "/qov-bench-mq." + std::to_string(getpid());
    std::string ping = base + ".ping", pong = base + ".pong";
    mq_attr attr{};
    attr.mq_maxmsg = 8;
    attr.mq_msgsize = kMsgLen;
    mqd_t a = mq_open(ping.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    mqd_t b = mq_open(pong.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (a == (mqd_t)-1 || b == (mqd_t)-1) {
        state.SkipWithError((std::string("mq_open: ") + strerror(errno)).c_str());
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        char buf[kMsgLen];
        for (;;) {
            ssize_t n = mq_receive(a, buf, sizeof buf, nullptr);
            if (n < 0)
                _exit(1);
            mq_send(b, buf, 4, 0);
            if (buf[0] == 'q')
                _exit(0);
        }
    }
    char msg[kMsgLen] = {'p'}, reply[kMsgLen];
    for (auto _ : state) {
        if (mq_send(a, msg, sizeof msg, 0) != 0 || mq_receive(b, reply, sizeof reply, nullptr) < 0) {
            state.SkipWithError("mq ping-pong failed");
            break;
        }
    }
    msg[0] = 'q';
    mq_send(a, msg, sizeof msg, 0);
    waitpid(child, nullptr, 0);
    mq_close(a);
    mq_close(b);
    mq_unlink(ping.c_str());
    mq_unlink(pong.c_str());
}
BENCHMARK(BM_PosixMqPingPong)->UseRealTime();

// Console output, and the real time per iteration of each benchmark for the ratio.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns; // by function name; the mean when repeated
    std::map<std::string, bool> mean;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (auto &r : runs) {
            if (r.error_occurred)
                continue;
            const std::string &f = r.run_name.function_name;
            bool is_mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if (is_mean || (r.run_type == Run::RT_Iteration && !mean[f]))
                ns[f] = r.GetAdjustedRealTime();
            mean[f] = mean[f] || is_mean;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto t = rep.ns.find("BM_TkseMessageWithReplyFlag");
    auto q = rep.ns.find("BM_PosixMqPingPong");
    if (t != rep.ns.end() && q != rep.ns.end() && q->second > 0)
        printf("message with reply flag / POSIX mq ping-pong: %.2f (goal: 3 or less)\n", t->second / q->second);
    benchmark::Shutdown();
    return 0;
}
