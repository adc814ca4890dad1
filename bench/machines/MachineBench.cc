// Times a machine of the local backend from start to its agent's first answer, and its stop,
// against `unshare` starting and reaping a process in the same set of fresh namespaces.
//
//   machine_bench [--runs N] [--trace] [--agent PROGRAM]
//
// --trace prints each start's and stop's phases; --agent boots PROGRAM (with the shared libraries
// it loads) as /sbin/vevader in place of the test agent.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "TestInitfs.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace boxhaven;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
  double median;
  double p90;
  double min;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples.front()};
}

// A target of 0 means none.
void print(const char* name, const Summary& s, double target = 0) {
  std::printf("%-36s median %7.2f ms  p90 %7.2f ms  min %7.2f ms", name, s.median, s.p90, s.min);
  if (target > 0) {
    std::printf("  (target %.0f ms: %s)", target, s.median <= target ? "met" : "missed");
  }
  std::printf("\n");
}
}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  bool trace = false;
  std::string agent = TEST_AGENT_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::max(3, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--trace") trace = true;
    if (std::string(argv[i]) == "--agent" && i + 1 < argc) agent = argv[i + 1];
  }
  // The backend logs each start's phases; the bench splits the start into the backend's launch
  // (up to the agent's exec) and the wait for the agent (its own start-up and the connection).
  std::vector<double> launches, agentWaits;
  auto logger = std::make_shared<SinkLogger>(
      Logger::Level::debug,
      [&](Logger::Level, std::string_view message, const Logger::Metadata& m) {
        if (message.rfind("machine ", 0) != 0) return;
        if (message == "machine started") {
          double launch = 0;
          for (const auto& [key, value] : m) {
            if (key == "machine") continue;
            if (key == "agent connected") {
              agentWaits.push_back(std::atof(value.c_str()));
            } else {
              launch += std::atof(value.c_str());
            }
          }
          launches.push_back(launch);
        }
        if (!trace) return;
        std::string line(message);
        for (const auto& [key, value] : m) line += " " + key + "=" + value;
        std::fprintf(stderr, "%s\n", line.c_str());
      });
  if (!LocalMachineBackend::isSupported()) {
    std::fprintf(stderr, "the local machine backend cannot run here (needs root)\n");
    return 2;
  }
  testing::TempFolder folder;
  const auto initfs = testing::testInitfs(agent);
  std::ofstream(folder.path() / "vmlinux") << "kernel";
  LocalMachineBackend backend(Kernel(folder.path() / "vmlinux", SystemPlatform::native(),
                                     Kernel::CommandLine(false, 0, {})),
                              Mount::block("ext4", initfs.string(), "/", {"ro"}),
                              folder.path() / "run", logger);
  std::vector<double> startToAnswer, stops, reference;
  VMConfiguration configuration;
  configuration.cpus = 1;
  configuration.memoryInBytes = std::uint64_t{256} << 20;
  for (int run = 0; run < runs + 2; ++run) {
    auto machine = backend.create(StandardVMConfig(configuration));
    const auto begin = Clock::now();
    machine->start();
    const auto started = Clock::now();
    const std::string path = machine->agent()->getenv("PATH");
    const auto answered = Clock::now();
    const auto stopBegin = Clock::now();
    machine->stop();
    const auto stopped = Clock::now();
    if (trace) {
      std::fprintf(stderr, "start %.2f ms, first call %.2f ms, stop %.2f ms\n",
                   milliseconds(started - begin), milliseconds(answered - started),
                   milliseconds(stopped - stopBegin));
    }
    if (path.empty()) {
      std::fprintf(stderr, "the agent gave no answer\n");
      return 1;
    }
    if (run < 2) continue;  // warm the page cache and the loop driver
    startToAnswer.push_back(milliseconds(answered - begin));
    stops.push_back(milliseconds(stopped - answered));
  }
  for (int run = 0; run < runs; ++run) {
    const auto begin = Clock::now();
    const int status = std::system("unshare --mount --pid --net --uts --ipc --cgroup --fork true");
    if (status != 0) break;
    reference.push_back(milliseconds(Clock::now() - begin));
  }
  std::printf("%d runs\n", runs);
  const auto start = summarize(startToAnswer);
  print("start to first agent round trip", start, 20);
  launches.erase(launches.begin(), launches.begin() + 2);
  agentWaits.erase(agentWaits.begin(), agentWaits.begin() + 2);
  print("  of which: launch until agent exec", summarize(launches));
  print("  of which: agent start-up, connect", summarize(agentWaits));
  print("stop", summarize(stops), 5);
  if (!reference.empty()) {
    const auto unshare = summarize(reference);
    print("unshare(1) fork+exec+reap, same ns", unshare);
    std::printf("ratio start / unshare (medians): %.2f\n", start.median / unshare.median);
  }
  return 0;
}
