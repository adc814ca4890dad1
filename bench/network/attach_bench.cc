// Attaching one machine to the NAT network, timed: veth pair, guest end moved into the machine's
// namespace, named and given its MAC, host end isolated on the bridge, then the guest's side as
// its agent does it (address, link up, default route). The same work done by iproute2 (`ip link
// add … netns …`, `bridge link set … isolated on`, `nsenter … ip -batch`) is timed in the same run.
// Everything happens in a network namespace of the benchmark's own. Needs root.
//
// usage: network_attach_bench [--runs N] [--no-ip]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Boxhaven/Network/NATNetworkInterface.h"
#include "Boxhaven/Network/Netlink.h"
#include "Boxhaven/Network/VmnetNetwork.h"

extern char** environ;

namespace {

using namespace boxhaven;
using Clock = std::chrono::steady_clock;

int newNamespace() {
  int fd = -1;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) == 0) fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (fd < 0) {
    std::perror("unshare(CLONE_NEWNET)");
    std::exit(1);
  }
  return fd;
}

void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
}

struct Summary {
  double median, p90, mean;
};

Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], sum / samples.size()};
}

MACAddress macFor(int i) {
  return MACAddress(0x02'00'00'00'00'00ull | static_cast<std::uint64_t>(i + 1));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 100;
  bool compareIp = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(3, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--no-ip") == 0) compareIp = false;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces, links, nftables)\n");
    return 2;
  }
  // The whole benchmark, bridge and rules included, stays in a namespace of its own.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  {
    Netlink netlink;
    netlink.setLinkUp(*netlink.linkIndex("lo"), true);
  }
  char folder[] = "/tmp/corvex-attach-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path work = folder;
  std::ofstream(work / "resolv.conf") << "";
  VmnetNetwork::Settings settings;
  settings.runDirectory = work / "run";
  settings.resolvConf = work / "resolv.conf";

  std::vector<double> ours, theirs;
  {
    VmnetNetwork network(VmnetNetwork::Mode::shared, std::nullopt, std::nullopt, settings);
    const IPv4Address gateway = network.ipv4Gateway();
    for (int i = 0; i < runs; ++i) {
      int netns = newNamespace();
      const std::string id = "bench-" + std::to_string(i);
      auto start = Clock::now();
      auto allocated = network.createInterface(id);
      NATNetworkInterface interface(allocated->ipv4Address(), gateway, network.reference(),
                                    macFor(i));
      auto link = interface.attach(netns, "eth0");
      auto guest = Netlink::inNamespace(netns);
      int index = *guest.linkIndex("eth0");
      guest.addAddress(index, interface.ipv4Address());
      guest.setLinkUp(index, true);
      guest.addRoute(CIDRv4("0.0.0.0/0"), gateway, index);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      link.reset();
      network.releaseInterface(id);
      close(netns);
    }

    if (compareIp) {
      const std::string bridge = network.reference()->bridgeName();
      const std::string batch = (work / "guest.batch").string();
      for (int i = 0; i < runs; ++i) {
        int netns = newNamespace();
        const std::string path =
            "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(netns);
        const std::string host = "cvxbench" + std::to_string(i % 1000);
        const std::string address = "192.168.64." + std::to_string(2 + i % 250) + "/24";
        std::ofstream(batch) << "addr add " << address << " dev eth0\nlink set eth0 up\n"
                             << "route add default via " << gateway.description() << "\n";
        auto start = Clock::now();
        run({"ip",  "link", "add",   host,   "mtu",  "1500", "master",  bridge,
             "up",  "type", "veth",  "peer", "name", "eth0", "address", macFor(i).description(),
             "mtu", "1500", "netns", path});
        run({"bridge", "link", "set", "dev", host, "isolated", "on"});
        run({"nsenter", "--net=" + path, "ip", "-batch", batch});
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        Netlink().deleteLink(host);
        close(netns);
      }
    }
  }
  std::filesystem::remove_all(work);

  auto a = summarise(ours);
  std::printf("attach (netlink): runs %d median %.3f ms p90 %.3f ms mean %.3f ms\n", runs, a.median,
              a.p90, a.mean);
  if (compareIp) {
    auto b = summarise(theirs);
    std::printf("attach (iproute2): runs %d median %.3f ms p90 %.3f ms mean %.3f ms\n", runs,
                b.median, b.p90, b.mean);
    std::printf("ratio iproute2/netlink (median): %.1f\n", b.median / a.median);
  }
  std::printf("target: median under 5 ms: %s\n", a.median < 5.0 ? "met" : "missed");
  return 0;
}
