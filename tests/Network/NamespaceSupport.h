// Network namespaces, sockets in them and a DNS client for the network tests. Every namespace is
// made here and held by a descriptor only, so no name is shared with anyone else on the host.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/MACAddress.h"

namespace boxhaven::test {

inline std::system_error sysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

/// Runs `body` on a thread that has entered the namespace at `netnsFd` and returns its result;
/// sockets it opens stay in that namespace.
template <typename Body>
auto inNamespace(int netnsFd, Body body) -> decltype(body()) {
  std::exception_ptr failure;
  std::optional<decltype(body())> result;
  std::thread([&] {
    try {
      if (setns(netnsFd, CLONE_NEWNET) != 0) throw sysError("setns");
      result.emplace(body());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

/// A new, empty network namespace, held by the returned descriptor only.
inline int newNamespace() {
  int fd = -1;
  int error = 0;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno;
  }).join();
  if (fd < 0) throw std::system_error(error, std::generic_category(), "unshare(CLONE_NEWNET)");
  return fd;
}

inline sockaddr_in socketAddress(IPv4Address address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(address.value());
  return in;
}

/// A TCP listener on `address`:`port` in the calling thread's namespace.
inline int listenTCP(IPv4Address address, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  auto in = socketAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || listen(fd, 8) != 0) {
    auto error = sysError("bind/listen " + address.description() + ":" + std::to_string(port));
    close(fd);
    throw error;
  }
  return fd;
}

/// Answers every connection on `listener` with `reply` (then closes it) until destroyed; then
/// closes the listener too.
class Server {
 public:
  Server(int listener, std::string reply)
      : listener_(listener), thread_([this, reply = std::move(reply)] {
          while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            if (poll(&fd, 1, 50) != 1) continue;
            int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            [[maybe_unused]] auto n = write(connection, reply.data(), reply.size());
            close(connection);
          }
        }) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

 private:
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// Connects to `address`:`port` from the calling thread's namespace, within `timeout`, and reads
/// until the peer closes. None when the connection cannot be made.
inline std::optional<std::string> tcpRead(IPv4Address address, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw sysError("socket");
  auto in = socketAddress(address, port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count()));
  };
  std::optional<std::string> text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0 || errno == EINPROGRESS) {
    pollfd out{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (poll(&out, 1, left()) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0) {
      std::string data;
      char buffer[512];
      for (;;) {
        pollfd inFd{fd, POLLIN, 0};
        if (poll(&inFd, 1, left()) != 1) break;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
          if (n == 0) text = data;
          break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return text;
}

/// A DNS query for the A record of `name` with the given ID.
inline std::string dnsQuery(const std::string& name, std::uint16_t id) {
  std::string query = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    auto end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    query.push_back(static_cast<char>(end - start));
    query += name.substr(start, end - start);
    start = end + 1;
  }
  query += std::string("\0\0\x01\0\x01", 5);
  return query;
}

/// The IPv4 address of the answer to a query made by dnsQuery (one A record), none for an answer
/// without one or of another ID.
inline std::optional<IPv4Address> dnsAnswerAddress(const std::string& answer, std::uint16_t id) {
  if (answer.size() < 12 + 16) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(answer[i]); };
  if (((byte(0) << 8) | byte(1)) != id || (byte(3) & 0x0f) != 0 ||
      ((byte(6) << 8) | byte(7)) != 1) {
    return std::nullopt;
  }
  std::size_t end = answer.size();
  return IPv4Address((std::uint32_t{byte(end - 4)} << 24) | (std::uint32_t{byte(end - 3)} << 16) |
                     (std::uint32_t{byte(end - 2)} << 8) | byte(end - 1));
}

/// Asks `server`:53 over UDP for `name` from the calling thread's namespace.
inline std::optional<IPv4Address> resolveUDP(IPv4Address server, const std::string& name,
                                             std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  auto in = socketAddress(server, 53);
  const std::uint16_t id = 0x4d2e;
  auto query = dnsQuery(name, id);
  std::optional<IPv4Address> result;
  if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof(in)) > 0) {
    pollfd inFd{fd, POLLIN, 0};
    char buffer[1500];
    if (poll(&inFd, 1, static_cast<int>(timeout.count())) == 1) {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) result = dnsAnswerAddress(std::string(buffer, static_cast<std::size_t>(n)), id);
    }
  }
  close(fd);
  return result;
}

/// Asks `server`:53 over TCP for `name` from the calling thread's namespace.
inline std::optional<IPv4Address> resolveTCP(IPv4Address server, const std::string& name,
                                             std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  timeval limit{static_cast<time_t>(timeout.count() / 1000),
                static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  auto in = socketAddress(server, 53);
  const std::uint16_t id = 0x1f2e;
  auto query = dnsQuery(name, id);
  std::string framed = {static_cast<char>(query.size() >> 8),
                        static_cast<char>(query.size() & 0xff)};
  framed += query;
  std::optional<IPv4Address> result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0 &&
      write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size())) {
    std::string data;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      if (data.size() >= 2 &&
          data.size() >= 2 + ((static_cast<std::size_t>(static_cast<std::uint8_t>(data[0])) << 8) |
                              static_cast<std::uint8_t>(data[1]))) {
        break;
      }
    }
    if (data.size() > 2) result = dnsAnswerAddress(data.substr(2), id);
  }
  close(fd);
  return result;
}

/// The MAC address of the link `name` in the calling thread's namespace.
inline MACAddress linkMac(const std::string& name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int result = ioctl(fd, SIOCGIFHWADDR, &request);
  close(fd);
  if (result != 0) throw sysError("SIOCGIFHWADDR(" + name + ")");
  std::vector<std::uint8_t> bytes(request.ifr_hwaddr.sa_data, request.ifr_hwaddr.sa_data + 6);
  return MACAddress(std::span<const std::uint8_t>(bytes));
}

}  // namespace boxhaven::test
