// A DNS relay on a network's gateway address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/IPv4Address.h"

namespace boxhaven {

/// Answers DNS queries (UDP and TCP) on one address and port by passing each one unchanged to the
/// host's resolvers, as /etc/resolv.conf names them, and passing their answer back. Only clients
/// inside `clients` are served; others get nothing. The resolver list is read again whenever the
/// file changes, so the relay follows the host. Upstreams are tried in file order, each once, and
/// at most three, as the C library's resolver does.
///
/// Threads: one thread serves UDP and accepts TCP connections; each TCP connection is served by a
/// thread of its own, at most `kMaxTCPClients` at a time. The destructor stops and joins them all.
class DNSRelay {
 public:
  struct Settings {
    IPv4Address address;  // where to listen
    std::uint16_t port = 53;
    CIDRv4 clients;  // who may ask
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    int upstreamTimeoutMilliseconds = 2000;  // per upstream and query
  };

  static constexpr std::size_t kMaxTCPClients = 32;
  static constexpr std::size_t kMaxPendingUDPQueries = 256;

  /// Binds both sockets and starts serving. Throws std::system_error naming the failed call
  /// (`bind(192.168.64.1:53/udp)`, ...).
  explicit DNSRelay(Settings settings);
  DNSRelay(const DNSRelay&) = delete;
  DNSRelay& operator=(const DNSRelay&) = delete;
  /// Stops serving, closes both sockets and joins every thread.
  ~DNSRelay();

  /// The name servers resolv.conf text names, in order: IPv4 and IPv6 address texts from its
  /// "nameserver" lines (at most three; others and malformed lines are skipped).
  static std::vector<std::string> nameservers(const std::string& resolvConfText);

 private:
  class Upstreams;
  void serve();
  void serveTCP(int connection);

  const Settings settings_;
  int udp_ = -1;
  int tcp_ = -1;
  int stop_ = -1;  // eventfd; readable once the relay stops
  std::thread server_;
  std::mutex tcpMutex_;
  // Guarded by tcpMutex_: threads serving TCP connections and whether each has finished.
  struct TCPClient {
    std::thread thread;
    bool finished = false;
  };
  std::list<TCPClient> tcpClients_;
};

}  // namespace boxhaven
