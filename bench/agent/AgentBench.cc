// CreateProcess to WaitProcess's answer for `true` in a running container, through the real
// client and the agent as PID 1 of a stand-in machine; nsenter into the same container's
// namespaces is timed in the same run for comparison. Needs root.
//
//   cmake -S . -B build -DCORVEX_BENCH=ON && cmake --build build --target vevader_bench
//   build/bench/agent/vevader_bench [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/Vevader/AgentMachine.h"

using namespace boxhaven;
using namespace boxhaven::testing;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The host pid of a process whose pid in the machine is `machinePid`.
pid_t hostPid(pid_t machinePid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      std::vector<pid_t> pids;
      pid_t p;
      while (ids >> p) pids.push_back(p);
      if (pids.size() >= 2 && pids[1] == machinePid) return pids[0];
    }
  }
  return -1;
}

oci::Spec agentSpecFor(const oci::Spec& container) {
  auto spec = agentSpec(container.process->args);
  return spec;
}

double timeCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  if (const auto why = missingPrivilege(); !why.empty()) {
    std::cerr << "vevader_bench: " << why << "\n";
    return 1;
  }
  AgentMachine machine;
  auto agent = machine.connect();
  const std::string id = "bench";
  agent->mount(oci::Mount{"ext4", machine.attachRootImage(), "/run/container/bench/rootfs", {}, std::nullopt, std::nullopt});
  agent->createProcess(id, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       containerSpec(id, {"sleep", "100000"}), std::nullopt);
  const pid_t init = agent->startProcess(id, id);

  const auto spec = containerSpec(id, {"true"});
  std::vector<double> bare, streamed, creates, starts;
  for (int i = 0; i < runs + 5; ++i) {
    const std::string pid = "t" + std::to_string(i);
    const auto start = Clock::now();
    agent->createProcess(pid, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, spec, std::nullopt);
    const auto created = Clock::now();
    agent->startProcess(pid, id);
    const auto started = Clock::now();
    const int code = agent->waitProcess(pid, id, 10).exitCode;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 5) {
      creates.push_back(std::chrono::duration<double, std::milli>(created - start).count());
      starts.push_back(std::chrono::duration<double, std::milli>(started - created).count());
    }
    agent->deleteProcess(pid, id);
    if (code != 0) {
      std::cerr << "true exited " << code << "\n";
      return 1;
    }
    if (i >= 5) bare.push_back(ms);
  }
  for (int i = 0; i < runs + 5; ++i) {
    const std::string pid = "s" + std::to_string(i);
    StreamPort out(machine.vsockDir(), nextPort());
    StreamPort err(machine.vsockDir(), nextPort());
    const auto start = Clock::now();
    agent->createProcess(pid, id, std::nullopt, out.port(), err.port(), std::nullopt, spec, std::nullopt);
    agent->startProcess(pid, id);
    agent->waitProcess(pid, id, 10);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    agent->deleteProcess(pid, id);
    if (i >= 5) streamed.push_back(ms);
  }

  // The same for a process of the agent itself: no namespaces to join, no user namespace.
  std::vector<double> own;
  auto ownSpec = spec;
  ownSpec.process->capabilities.reset();
  for (int i = 0; i < runs + 5; ++i) {
    const std::string pid = "a" + std::to_string(i);
    const auto start = Clock::now();
    agent->createProcess(pid, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         agentSpecFor(ownSpec), std::nullopt);
    agent->startProcess(pid, std::nullopt);
    agent->waitProcess(pid, std::nullopt, 10);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    agent->deleteProcess(pid, std::nullopt);
    if (i >= 5) own.push_back(ms);
  }

  std::vector<double> nsenter;
  const pid_t host = hostPid(init);
  if (host > 0) {
    for (int i = 0; i < std::min(runs, 100); ++i) {
      nsenter.push_back(timeCommand({"nsenter", "-t", std::to_string(host), "-a", "true"}));
    }
  }
  std::printf("CreateProcess..WaitProcess of `true` in a running container, %d runs\n", runs);
  std::printf("  no streams:          median %.2f ms, p90 %.2f ms\n", median(bare), percentile(bare, 0.9));
  std::printf("    of which CreateProcess %.2f ms, StartProcess %.2f ms (medians)\n", median(creates),
              median(starts));
  std::printf("  stdout+stderr dialed: median %.2f ms, p90 %.2f ms\n", median(streamed), percentile(streamed, 0.9));
  std::printf("  agent's own process: median %.2f ms\n", median(own));
  if (!nsenter.empty()) {
    std::printf("  nsenter -a true:     median %.2f ms (ratio agent/nsenter %.2f)\n", median(nsenter),
                median(bare) / median(nsenter));
  }
  agent->deleteProcess(id, id);
  agent->umount("/run/container/bench/rootfs", 0);
  agent->close();
  return 0;
}
