#include "Boxhaven/Network/DNSRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "BoxhavenExtras/IPv6Address.h"

namespace boxhaven {

namespace {

using Clock = std::chrono::steady_clock;

// The largest DNS message over TCP (its length prefix is 16 bits); UDP answers are smaller.
constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxUpstreams = 3;
// How long a TCP client may stay silent between queries.
constexpr auto kTCPIdle = std::chrono::seconds(10);

std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Upstream {
  sockaddr_storage address{};
  socklen_t length = 0;
};

std::optional<Upstream> upstreamFor(const std::string& text) {
  Upstream upstream;
  try {
    IPv4Address v4(text);
    auto* in = reinterpret_cast<sockaddr_in*>(&upstream.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    in->sin_addr.s_addr = htonl(v4.value());
    upstream.length = sizeof(sockaddr_in);
    return upstream;
  } catch (...) {
  }
  try {
    IPv6Address v6(text);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&upstream.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(53);
    auto bytes = v6.bytes();
    std::memcpy(in6->sin6_addr.s6_addr, bytes.data(), bytes.size());
    // A zone names an interface; resolv.conf writes it as "%name".
    if (v6.zone()) in6->sin6_scope_id = if_nametoindex(v6.zone()->c_str());
    upstream.length = sizeof(sockaddr_in6);
    return upstream;
  } catch (...) {
  }
  return std::nullopt;
}

// Waits until `fd` is ready for `events`, the deadline passes (false) or `stopFd` turns readable
// (false).
bool waitFor(int fd, short events, Clock::time_point deadline, int stopFd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool readAll(int fd, char* data, std::size_t size, Clock::time_point deadline, int stopFd) {
  while (size > 0) {
    if (!waitFor(fd, POLLIN, deadline, stopFd)) return false;
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t size, Clock::time_point deadline, int stopFd) {
  while (size > 0) {
    if (!waitFor(fd, POLLOUT, deadline, stopFd)) return false;
    ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one length-prefixed DNS message from a TCP stream.
bool readTCPMessage(int fd, std::string& message, Clock::time_point deadline, int stopFd) {
  unsigned char prefix[2];
  if (!readAll(fd, reinterpret_cast<char*>(prefix), 2, deadline, stopFd)) return false;
  std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
  if (length < kHeaderSize) return false;
  message.resize(length);
  return readAll(fd, message.data(), length, deadline, stopFd);
}

bool writeTCPMessage(int fd, const std::string& message, Clock::time_point deadline, int stopFd) {
  std::string framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<char>((message.size() >> 8) & 0xff));
  framed.push_back(static_cast<char>(message.size() & 0xff));
  framed += message;
  return writeAll(fd, framed.data(), framed.size(), deadline, stopFd);
}

bool sameId(const std::string& query, const char* answer, std::size_t answerSize) {
  return answerSize >= kHeaderSize && query.size() >= 2 && answer[0] == query[0] &&
         answer[1] == query[1];
}

// Whether a message is a query (QR bit clear) with at least a header.
bool isQuery(const char* message, std::size_t size) {
  return size >= kHeaderSize && (static_cast<unsigned char>(message[2]) & 0x80) == 0;
}

int boundSocket(const DNSRelay::Settings& settings, int type) {
  const char* kind = type == SOCK_STREAM ? "tcp" : "udp";
  std::string where =
      settings.address.description() + ":" + std::to_string(settings.port) + "/" + kind;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw systemError("socket(" + where + ")");
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  address.sin_addr.s_addr = htonl(settings.address.value());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    auto error = systemError("bind(" + where + ")");
    ::close(fd);
    throw error;
  }
  if (type == SOCK_STREAM && ::listen(fd, 64) != 0) {
    auto error = systemError("listen(" + where + ")");
    ::close(fd);
    throw error;
  }
  return fd;
}

}  // namespace

// The resolvers of the host, read again when resolv.conf changes.
class DNSRelay::Upstreams {
 public:
  explicit Upstreams(const Settings& settings) : settings_(settings) {}

  std::vector<Upstream> current() {
    struct stat status {};
    if (::stat(settings_.resolvConf.c_str(), &status) != 0) return {};
    if (!loaded_ || status.st_ino != inode_ || status.st_size != size_ ||
        status.st_mtim.tv_sec != modified_.tv_sec || status.st_mtim.tv_nsec != modified_.tv_nsec) {
      std::ifstream in(settings_.resolvConf);
      std::stringstream text;
      text << in.rdbuf();
      upstreams_.clear();
      for (const auto& name : nameservers(text.str())) {
        auto upstream = upstreamFor(name);
        if (upstream && !isSelf(*upstream)) upstreams_.push_back(*upstream);
      }
      loaded_ = true;
      inode_ = status.st_ino;
      size_ = status.st_size;
      modified_ = status.st_mtim;
    }
    return upstreams_;
  }

 private:
  // A relay that named itself upstream would pass each query around in a circle.
  bool isSelf(const Upstream& upstream) const {
    if (upstream.address.ss_family != AF_INET) return false;
    auto* in = reinterpret_cast<const sockaddr_in*>(&upstream.address);
    return ntohl(in->sin_addr.s_addr) == settings_.address.value() &&
           ntohs(in->sin_port) == settings_.port;
  }

  const Settings& settings_;
  bool loaded_ = false;
  ino_t inode_ = 0;
  off_t size_ = 0;
  timespec modified_{};
  std::vector<Upstream> upstreams_;
};

std::vector<std::string> DNSRelay::nameservers(const std::string& resolvConfText) {
  std::vector<std::string> servers;
  std::istringstream lines(resolvConfText);
  std::string line;
  while (std::getline(lines, line) && servers.size() < kMaxUpstreams) {
    std::istringstream words(line);
    std::string keyword, address;
    // As the C library's resolver does, words after the address are ignored.
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    if (upstreamFor(address)) servers.push_back(address);
  }
  return servers;
}

DNSRelay::DNSRelay(Settings settings) : settings_(std::move(settings)) {
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) throw systemError("eventfd(dns relay)");
  try {
    udp_ = boundSocket(settings_, SOCK_DGRAM);
    tcp_ = boundSocket(settings_, SOCK_STREAM);
    server_ = std::thread([this] { serve(); });
  } catch (...) {
    closeFd(udp_);
    closeFd(tcp_);
    closeFd(stop_);
    throw;
  }
}

DNSRelay::~DNSRelay() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_, &one, sizeof(one));
  if (server_.joinable()) server_.join();
  // The server thread adds no more clients once it has returned.
  std::list<TCPClient> clients;
  {
    std::lock_guard lock(tcpMutex_);
    clients.swap(tcpClients_);
  }
  for (auto& client : clients) client.thread.join();
  closeFd(udp_);
  closeFd(tcp_);
  closeFd(stop_);
}

void DNSRelay::serve() {
  struct Pending {
    int fd = -1;
    sockaddr_in client{};
    std::string query;
    std::vector<Upstream> upstreams;
    std::size_t next = 0;  // the upstream to try after the current one
    Clock::time_point deadline;
  };
  Upstreams upstreams(settings_);
  std::list<Pending> pending;
  std::vector<char> buffer(kMaxMessage);
  const auto timeout = std::chrono::milliseconds(settings_.upstreamTimeoutMilliseconds);

  // Sends the query to the next upstream in line; false when none is left.
  auto sendToNext = [&](Pending& query) {
    closeFd(query.fd);
    while (query.next < query.upstreams.size()) {
      const Upstream& upstream = query.upstreams[query.next++];
      int fd = ::socket(upstream.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      // A connected socket takes answers only from the upstream it asked.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream.address), upstream.length) !=
              0 ||
          ::send(fd, query.query.data(), query.query.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        continue;
      }
      query.fd = fd;
      query.deadline = Clock::now() + timeout;
      return true;
    }
    return false;
  };

  for (;;) {
    std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    auto wait = timeout;
    auto now = Clock::now();
    for (auto& query : pending) {
      fds.push_back({query.fd, POLLIN, 0});
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(query.deadline - now, Clock::duration::zero())));
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    // Answers and time-outs of queries in flight.
    std::size_t at = 3;
    now = Clock::now();
    for (auto it = pending.begin(); it != pending.end(); ++at) {
      bool done = false;
      if (fds[at].revents != 0) {
        ssize_t n = ::recv(it->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 && sameId(it->query, buffer.data(), static_cast<std::size_t>(n))) {
          ::sendto(udp_, buffer.data(), static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&it->client), sizeof(it->client));
          done = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // Refused by the upstream (ICMP port unreachable): on to the next one.
          done = !sendToNext(*it);
        }
      } else if (now >= it->deadline) {
        done = !sendToNext(*it);
      }
      if (done) {
        closeFd(it->fd);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }

    if (fds[1].revents != 0) {
      for (;;) {
        sockaddr_in client{};
        socklen_t clientLength = sizeof(client);
        ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&client), &clientLength);
        if (n < 0) break;
        if (clientLength != sizeof(client) || client.sin_family != AF_INET ||
            !settings_.clients.contains(IPv4Address(ntohl(client.sin_addr.s_addr))) ||
            !isQuery(buffer.data(), static_cast<std::size_t>(n)) ||
            pending.size() >= kMaxPendingUDPQueries) {
          continue;
        }
        Pending query;
        query.client = client;
        query.query.assign(buffer.data(), static_cast<std::size_t>(n));
        query.upstreams = upstreams.current();
        if (sendToNext(query)) pending.push_back(std::move(query));
      }
    }

    if (fds[2].revents != 0) {
      for (;;) {
        sockaddr_in client{};
        socklen_t clientLength = sizeof(client);
        int connection = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&client), &clientLength,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) break;
        if (client.sin_family != AF_INET ||
            !settings_.clients.contains(IPv4Address(ntohl(client.sin_addr.s_addr)))) {
          ::close(connection);
          continue;
        }
        std::lock_guard lock(tcpMutex_);
        for (auto it = tcpClients_.begin(); it != tcpClients_.end();) {
          if (it->finished) {
            it->thread.join();
            it = tcpClients_.erase(it);
          } else {
            ++it;
          }
        }
        if (tcpClients_.size() >= kMaxTCPClients) {
          ::close(connection);
          continue;
        }
        auto& entry = tcpClients_.emplace_back();
        try {
          entry.thread = std::thread([this, connection, &entry] {
            serveTCP(connection);
            std::lock_guard finishedLock(tcpMutex_);
            entry.finished = true;
          });
        } catch (const std::system_error&) {
          // No thread to spare: this client is turned away, the relay goes on.
          tcpClients_.pop_back();
          ::close(connection);
        }
      }
    }
  }
  for (auto& query : pending) closeFd(query.fd);
}

void DNSRelay::serveTCP(int connection) {
  Upstreams upstreams(settings_);
  const auto timeout = std::chrono::milliseconds(settings_.upstreamTimeoutMilliseconds);
  std::string query, answer;
  while (readTCPMessage(connection, query, Clock::now() + kTCPIdle, stop_)) {
    if (!isQuery(query.data(), query.size())) break;
    bool answered = false;
    for (const auto& upstream : upstreams.current()) {
      int fd = ::socket(upstream.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      auto deadline = Clock::now() + timeout;
      int connected =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&upstream.address), upstream.length);
      bool ok = connected == 0 || errno == EINPROGRESS;
      if (ok && connected != 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        ok = waitFor(fd, POLLOUT, deadline, stop_) &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      ok = ok && writeTCPMessage(fd, query, deadline, stop_) &&
           readTCPMessage(fd, answer, deadline, stop_) &&
           sameId(query, answer.data(), answer.size());
      ::close(fd);
      if (ok) {
        answered = true;
        break;
      }
    }
    if (!answered || !writeTCPMessage(connection, answer, Clock::now() + timeout, stop_)) break;
  }
  ::close(connection);
}

}  // namespace boxhaven
