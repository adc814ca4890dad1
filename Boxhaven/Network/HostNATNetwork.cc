#include "Boxhaven/Network/HostNATNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "Boxhaven/Network/DNSRelay.h"
#include "Boxhaven/Network/NFTables.h"
#include "Boxhaven/Network/Netlink.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

namespace {

constexpr const char* kLinkPrefix = "cvx";
constexpr const char* kTablePrefix = "corvex_";
constexpr const char* kCreateLock = ".create.lock";
// Link names are at most 15 bytes: "cvx" + 6 tag digits + "-" + up to 5 hex digits.
constexpr std::uint32_t kLinkCounterSpan = 0x100000;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

ino_t currentNetnsInode() {
  struct stat status {};
  if (::stat("/proc/thread-self/ns/net", &status) != 0)
    throw systemError("stat(/proc/thread-self/ns/net)");
  return status.st_ino;
}

std::string randomTag() {
  std::random_device random;
  char text[8];
  std::snprintf(text, sizeof(text), "%06x", static_cast<unsigned>(random()) & 0xffffffu);
  return text;
}

MACAddress randomBridgeMac() {
  std::random_device random;
  std::uint64_t value = (std::uint64_t{random()} << 16) ^ random();
  value &= 0xFFFF'FFFF'FFFFull;
  // Locally administered, unicast.
  value = (value & ~(std::uint64_t{0x01} << 40)) | (std::uint64_t{0x02} << 40);
  return MACAddress(value);
}

bool overlaps(const CIDRv4& a, const CIDRv4& b) {
  return a.contains(b.lower()) || b.contains(a.lower());
}

CIDRv4 networkOf(const CIDRv4& cidr) { return CIDRv4(cidr.lower(), cidr.prefix()); }

CIDRv6 networkOf(const CIDRv6& cidr) {
  return CIDRv6(IPv6Address(cidr.lower().value()), cidr.prefix());
}

bool validLinkName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool validTag(const std::string& tag) {
  if (tag.size() != 6) return false;
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes every link of the network with bridge `bridge`: machine ends first, then the bridge.
void removeLinks(Netlink& netlink, const std::string& bridge) {
  for (const auto& name : netlink.linkNames()) {
    if (name.starts_with(bridge + "-")) netlink.deleteLink(name);
  }
  netlink.deleteLink(bridge);
}

std::string rules(const std::string& table, const std::string& bridge, const CIDRv4& subnet,
                  const IPv4Address& gateway, const std::optional<CIDRv6>& prefixV6) {
  const std::string br = "\"" + bridge + "\"";
  const std::string net = networkOf(subnet).description();
  std::ostringstream text;
  text << "table inet " << table << " {\n"
       << "  chain postrouting {\n"
       << "    type nat hook postrouting priority srcnat; policy accept;\n"
       << "    ip saddr " << net << " oifname != " << br << " masquerade\n";
  if (prefixV6) {
    text << "    ip6 saddr " << networkOf(*prefixV6).description() << " oifname != " << br
         << " masquerade\n";
  }
  text << "  }\n"
       // Sandboxes reach the host only for DNS at the relay; the host's own connections to them
       // come back as established traffic.
       << "  chain input {\n"
       << "    type filter hook input priority filter; policy accept;\n"
       << "    iifname " << br << " ct state established,related accept\n"
       << "    iifname " << br << " ip saddr " << net << " ip daddr " << gateway.description()
       << " udp dport 53 accept\n"
       << "    iifname " << br << " ip saddr " << net << " ip daddr " << gateway.description()
       << " tcp dport 53 accept\n"
       << "    iifname " << br
       << " icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n"
       << "    iifname " << br << " drop\n"
       << "  }\n"
       // Nothing between sandboxes, nothing with a forged source, nothing unasked from outside.
       << "  chain forward {\n"
       << "    type filter hook forward priority filter; policy accept;\n"
       << "    iifname " << br << " oifname " << br << " drop\n"
       << "    iifname " << br << " meta nfproto ipv4 ip saddr != " << net << " drop\n";
  if (prefixV6) {
    text << "    iifname " << br
         << " meta nfproto ipv6 ip6 saddr != " << networkOf(*prefixV6).description() << " drop\n";
  } else {
    text << "    iifname " << br << " meta nfproto ipv6 drop\n";
  }
  text << "    oifname " << br << " ct state established,related accept\n"
       << "    oifname " << br << " drop\n"
       << "  }\n"
       << "}\n";
  return text.str();
}

void enableIPv4Forwarding() {
  const char* path = "/proc/sys/net/ipv4/ip_forward";
  char current = '0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::read(fd, &current, 1);
    ::close(fd);
  }
  if (current == '1') return;
  fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw systemError(std::string("open(") + path + ")");
  FdCloser closer(fd);
  if (::write(fd, "1\n", 2) != 2) throw systemError(std::string("write(") + path + ")");
}

std::map<std::string, std::string> readLockFile(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;
  }
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string key, value;
  while (lines >> key >> value) fields[key] = value;
  return fields;
}

BoxhavenError creationFailure(std::exception_ptr cause) {
  int status = HostNATNetwork::kStatusFailure;
  try {
    std::rethrow_exception(cause);
  } catch (const std::system_error& e) {
    if (e.code().value() == EPERM || e.code().value() == EACCES)
      status = HostNATNetwork::kStatusNotAuthorized;
  } catch (...) {
  }
  return BoxhavenError(BoxhavenError::Code::unsupported,
                       "failed to create vmnet network with status " + std::to_string(status),
                       cause);
}

}  // namespace

// The host end of one attached machine; removes it when destroyed.
class HostAttachedLink final : public AttachedLink {
 public:
  HostAttachedLink(std::weak_ptr<HostNATNetwork> network, std::string hostName)
      : network_(std::move(network)), hostName_(std::move(hostName)) {}
  ~HostAttachedLink() override {
    // A network that is gone took its links with it.
    if (auto network = network_.lock()) network->detach(hostName_);
  }
  std::string hostName() const override { return hostName_; }

 private:
  std::weak_ptr<HostNATNetwork> network_;
  std::string hostName_;
};

template <typename Body>
void HostNATNetwork::inNamespace(Body&& body) const {
  struct stat mine {};
  if (netnsFd_ < 0 || (::fstat(netnsFd_, &mine) == 0 && mine.st_ino == currentNetnsInode())) {
    body();
    return;
  }
  std::exception_ptr failure;
  std::thread([&] {
    try {
      if (::setns(netnsFd_, CLONE_NEWNET) != 0) throw systemError("setns(network namespace)");
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

HostNATNetwork::HostNATNetwork(Settings settings, CIDRv4 subnet, std::optional<CIDRv6> prefixV6)
    : settings_(std::move(settings)), subnet_(subnet), prefixV6_(std::move(prefixV6)) {}

std::optional<CIDRv4> HostNATNetwork::firstFreeSubnet(const std::vector<CIDRv4>& used) {
  for (std::uint32_t third = 64; third <= 255; ++third) {
    CIDRv4 candidate(IPv4Address((192u << 24) | (168u << 16) | (third << 8)), 24u);
    bool free = true;
    for (const auto& block : used) {
      if (overlaps(candidate, block)) {
        free = false;
        break;
      }
    }
    if (free) return candidate;
  }
  return std::nullopt;
}

std::shared_ptr<HostNATNetwork> HostNATNetwork::create(const std::optional<CIDRv4>& subnet,
                                                       const std::optional<CIDRv6>& prefixV6,
                                                       Settings settings) {
  if (subnet && subnet->prefix().length() > 30) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "subnet " + subnet->description() + " has fewer than four addresses");
  }
  if (prefixV6 && (prefixV6->address().zone() || prefixV6->prefix().length() > 126)) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "invalid IPv6 prefix " + prefixV6->description() + " for network");
  }
  std::shared_ptr<HostNATNetwork> network;
  try {
    std::filesystem::create_directories(settings.runDirectory);
    std::filesystem::path createLock = settings.runDirectory / kCreateLock;
    FdCloser lock(::open(createLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) throw systemError("open(" + createLock.string() + ")");
    // Held until the bridge holds its address, so a helper starting beside us sees it as used.
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw systemError("flock(" + createLock.string() + ")");
    }
    reclaimStale(settings);

    Netlink netlink;
    std::vector<CIDRv4> used = netlink.ipv4Addresses();
    for (const auto& route : netlink.ipv4Routes()) used.push_back(route);
    std::optional<CIDRv4> chosen;
    if (subnet) {
      for (const auto& block : used) {
        if (overlaps(*subnet, block)) {
          throw BoxhavenError(BoxhavenError::Code::internalError,
                              "failed to set IPv4 subnet " + subnet->description() + " for network",
                              std::make_exception_ptr(BoxhavenError(
                                  BoxhavenError::Code::exists,
                                  "subnet " + networkOf(*subnet).description() + " overlaps " +
                                      block.description() + " on this host")));
        }
      }
      chosen = networkOf(*subnet);
    } else {
      chosen = firstFreeSubnet(used);
      if (!chosen) {
        throw BoxhavenError(BoxhavenError::Code::notFound,
                            "no free subnet among 192.168.64.0/24 to 192.168.255.0/24");
      }
    }
    network.reset(new HostNATNetwork(settings, *chosen, prefixV6));
    network->build();
    return network;
  } catch (const BoxhavenError& e) {
    if (e.code() == BoxhavenError::Code::invalidArgument ||
        e.code() == BoxhavenError::Code::internalError) {
      throw;
    }
    throw creationFailure(std::current_exception());
  } catch (...) {
    // `network`, when made, tears down whatever build() had set up as it goes.
    throw creationFailure(std::current_exception());
  }
}

void HostNATNetwork::build() {
  netnsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (netnsFd_ < 0) throw systemError("open(/proc/thread-self/ns/net)");
  Netlink netlink;

  // The lock file comes first, so that whatever follows is reclaimed if we die.
  for (int attempt = 0;; ++attempt) {
    std::string tag = randomTag();
    std::filesystem::path file = settings_.runDirectory / (tag + ".lock");
    if (netlink.linkIndex(kLinkPrefix + tag)) {
      if (attempt < 16) continue;
      throw std::system_error(EEXIST, std::generic_category(), "no free link name for a network");
    }
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      throw systemError("open(" + file.string() + ")");
    }
    lockFd_ = fd;
    tag_ = tag;
    lockFile_ = file;
    break;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
    throw systemError("flock(" + lockFile_.string() + ")");
  bridgeName_ = kLinkPrefix + tag_;
  tableName_ = kTablePrefix + tag_;
  std::ostringstream content;
  content << "netns " << currentNetnsInode() << "\nbridge " << bridgeName_ << "\ntable "
          << tableName_ << "\nsubnet " << subnet_.description() << "\npid " << ::getpid() << "\n";
  const std::string text = content.str();
  if (::pwrite(lockFd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw systemError("write(" + lockFile_.string() + ")");
  }

  netlink.createBridge(bridgeName_, randomBridgeMac());
  bridgeIndex_ = netlink.linkIndex(bridgeName_).value_or(0);
  const IPv4Address gateway = subnet_.gateway();
  try {
    netlink.addAddress(bridgeIndex_, CIDRv4(gateway, subnet_.prefix()));
  } catch (...) {
    throw BoxhavenError(BoxhavenError::Code::internalError,
                        "failed to set IPv4 subnet " + subnet_.description() + " for network",
                        std::current_exception());
  }
  if (prefixV6_) {
    try {
      netlink.addAddress(bridgeIndex_,
                         CIDRv6(IPv6Address(prefixV6_->lower().value() + 1), prefixV6_->prefix()));
    } catch (...) {
      throw BoxhavenError(BoxhavenError::Code::internalError,
                          "failed to set IPv6 prefix " + prefixV6_->description() + " for network",
                          std::current_exception());
    }
  }
  netlink.setLinkUp(bridgeIndex_, true);
  enableIPv4Forwarding();
  NFTables::run(rules(tableName_, bridgeName_, subnet_, gateway, prefixV6_));
  relay_ = std::make_unique<DNSRelay>(
      DNSRelay::Settings{gateway, 53, subnet_, settings_.resolvConf, 2000});
  if (settings_.logger) {
    settings_.logger->info("created NAT network",
                           {{"bridge", bridgeName_}, {"subnet", subnet_.description()}});
  }
}

HostNATNetwork::~HostNATNetwork() { teardown(); }

void HostNATNetwork::teardown() noexcept {
  auto logFailure = [this](const char* step) {
    if (settings_.logger) {
      settings_.logger->error(
          "network teardown step failed",
          {{"step", step}, {"bridge", bridgeName_}, {"error", describeCurrentError()}});
    }
  };
  try {
    relay_.reset();
  } catch (...) {
    logFailure("relay");
  }
  if (!bridgeName_.empty()) {
    try {
      inNamespace([&] {
        Netlink netlink;
        try {
          removeLinks(netlink, bridgeName_);
        } catch (...) {
          logFailure("links");
        }
        try {
          NFTables::deleteTable("inet", tableName_);
        } catch (...) {
          logFailure("rules");
        }
      });
    } catch (...) {
      logFailure("namespace");
    }
  }
  if (lockFd_ >= 0) {
    // Unlinked while still locked: a reclaimer that opened it meanwhile finds it gone (st_nlink 0).
    ::unlink(lockFile_.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
  }
  if (netnsFd_ >= 0) {
    ::close(netnsFd_);
    netnsFd_ = -1;
  }
}

std::vector<std::string> HostNATNetwork::attachedLinks() const {
  std::lock_guard lock(linksMutex_);
  return {links_.begin(), links_.end()};
}

std::unique_ptr<AttachedLink> HostNATNetwork::attach(const std::shared_ptr<HostNATNetwork>& network,
                                                     int netnsFd, const std::string& guestName,
                                                     const std::optional<MACAddress>& mac,
                                                     std::uint32_t mtu) {
  if (!network) throw BoxhavenError(BoxhavenError::Code::invalidState, "network is gone");
  if (!validLinkName(guestName)) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "invalid interface name " + guestName);
  }
  // The kernel takes no multicast or all-zero address for an Ethernet device.
  if (mac && (mac->isMulticast() || mac->value() == 0)) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "invalid mac address " + mac->description());
  }
  char suffix[8];
  std::snprintf(suffix, sizeof(suffix), "%x", network->nextLink_.fetch_add(1) % kLinkCounterSpan);
  const std::string hostName = network->bridgeName_ + "-" + suffix;
  network->inNamespace([&] {
    Netlink netlink;
    netlink.createVeth({hostName, network->bridgeIndex_, guestName, netnsFd, mac, mtu});
    try {
      auto index = netlink.linkIndex(hostName);
      if (!index)
        throw std::system_error(ENODEV, std::generic_category(),
                                "netlink RTM_GETLINK(" + hostName + ")");
      netlink.setBridgePortIsolated(*index);
    } catch (...) {
      try {
        netlink.deleteLink(hostName);
      } catch (...) {
      }
      throw;
    }
  });
  {
    std::lock_guard lock(network->linksMutex_);
    network->links_.insert(hostName);
  }
  return std::make_unique<HostAttachedLink>(network, hostName);
}

void HostNATNetwork::detach(const std::string& hostName) noexcept {
  try {
    inNamespace([&] {
      Netlink netlink;
      netlink.deleteLink(hostName);
    });
  } catch (...) {
    if (settings_.logger) {
      settings_.logger->error("failed to remove link",
                              {{"link", hostName}, {"error", describeCurrentError()}});
    }
  }
  std::lock_guard lock(linksMutex_);
  links_.erase(hostName);
}

std::vector<std::string> HostNATNetwork::reclaimStale(const Settings& settings) {
  std::vector<std::string> reclaimed;
  std::error_code error;
  if (!std::filesystem::is_directory(settings.runDirectory, error)) return reclaimed;
  const ino_t ours = currentNetnsInode();
  for (const auto& entry : std::filesystem::directory_iterator(settings.runDirectory, error)) {
    const auto& path = entry.path();
    const std::string tag = path.stem().string();
    if (path.extension() != ".lock" || !validTag(tag)) continue;
    FdCloser fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // Held by a living network.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_nlink == 0) continue;
    auto fields = readLockFile(fd.get());
    const std::string bridge = std::string(kLinkPrefix) + tag;
    const std::string table = std::string(kTablePrefix) + tag;
    if (fields.count("netns") != 0 && fields["netns"] != std::to_string(ours)) continue;
    // A file without contents was left before anything was built: nothing but the file to remove.
    if (fields.count("netns") != 0) {
      try {
        Netlink netlink;
        removeLinks(netlink, bridge);
        NFTables::deleteTable("inet", table);
      } catch (...) {
        if (settings.logger) {
          settings.logger->error("failed to reclaim stale network",
                                 {{"bridge", bridge}, {"error", describeCurrentError()}});
        }
        continue;
      }
    }
    ::unlink(path.c_str());
    reclaimed.push_back(bridge);
    if (settings.logger) settings.logger->info("reclaimed stale network", {{"bridge", bridge}});
  }
  return reclaimed;
}

}  // namespace boxhaven
