// Start-up of the engine's framework initialisation (gst_init with the built-in plugin table):
// with no registry cache and with a warm one, each start in a fresh process with its own HOME.
// Reports the time of gst_init in the child and the plugins it loaded (module records
// created), and the warm-to-cold ratio (goal: at most 1/3; plugin loads at a warm start: 0).
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/gst_fixed_plugins.h"

extern char **environ;

namespace {

const char kChild[] = "--fw-start";

int child()
{
  auto start = std::chrono::steady_clock::now();
  gst_init(nullptr, nullptr);
  auto end = std::chrono::steady_clock::now();
  std::printf("%lld %u\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()),
              gst_fixed_module_opens());
  return 0;
}

struct Start {
  double seconds;
  unsigned loads;
};

std::string home;

Start run_start()
{
  std::vector<std::string> entries;
  for (char **e = environ; *e; e++)
    if (std::strncmp(*e, "HOME=", 5) && std::strncmp(*e, "GST_", 4))
      entries.push_back(*e);
  entries.push_back("HOME=" + home);
  std::vector<char *> envp;
  for (auto &entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char *argv[] = {self.data(), const_cast<char *>(kChild), nullptr};

  int out[2];
  if (pipe(out) != 0)
    std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  char text[128] = {};
  ssize_t n = read(out[0], text, sizeof text - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long ns = 0;
  unsigned loads = 0;
  if (n <= 0 || std::sscanf(text, "%lld %u", &ns, &loads) != 2)
    std::abort();
  return {ns / 1e9, loads};
}

std::string cache_file()
{
  return home + "/.gstreamer-0.10/registry.arm.bin";
}

double cold_mean, warm_mean;

void run(benchmark::State &state, bool warm, double &mean)
{
  if (warm)
    run_start();
  double total = 0;
  unsigned loads = 0;
  for (auto _ : state) {
    if (!warm)
      std::remove(cache_file().c_str());
    Start s = run_start();
    state.SetIterationTime(s.seconds);
    total += s.seconds;
    loads += s.loads;
  }
  mean = total / static_cast<double>(state.iterations());
  state.counters["plugin_loads"] =
      benchmark::Counter(loads, benchmark::Counter::kAvgIterations);
  if (warm && cold_mean > 0)
    state.counters["warm_to_cold"] = warm_mean / cold_mean;
}

void BM_EngineInitNoCache(benchmark::State &state)
{
  run(state, false, cold_mean);
}

void BM_EngineInitWarmCache(benchmark::State &state)
{
  run(state, true, warm_mean);
}

BENCHMARK(BM_EngineInitNoCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_EngineInitWarmCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char **argv)
{
  if (argc > 1 && std::strcmp(argv[1], kChild) == 0)
    return child();
  char tmpl[] = "/tmp/fw_startup.XXXXXX";
  home = mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (cold_mean > 0 && warm_mean > 0)
    std::printf("warm/cold start-up ratio: %.3f (%.2f ms / %.2f ms)\n", warm_mean / cold_mean,
                warm_mean * 1e3, cold_mean * 1e3);
  std::system(("rm -rf '" + home + "'").c_str());
  return 0;
}
