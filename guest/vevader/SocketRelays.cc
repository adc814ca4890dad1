#include "guest/vevader/SocketRelays.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "BoxhavenExtras/RelaySet.h"
#include "guest/vevader/Errors.h"
#include "guest/vevader/SafePath.h"

namespace boxhaven::vevader {

namespace {

using Code = BoxhavenError::Code;

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) fail(Code::invalidArgument, "socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Connects to the socket at `path`; inside a container root every component, links included,
// resolves within that root, and the socket is reached through the descriptor that found it.
UniqueFd connectInRoot(const std::string& path) {
  const RootedPath rooted = splitRootedPath(path);
  UniqueFd root = openDirectory(rooted.root);
  UniqueFd target = openInRoot(root.get(), rooted.relative, O_PATH);
  struct stat st;
  if (::fstat(target.get(), &st) != 0) throwSystemError("fstat", path);
  if (!S_ISSOCK(st.st_mode)) throwSystemError(ENOTSOCK, "connect", path);
  const sockaddr_un address = unixAddress(procPath(target.get()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throwSystemError("socket", "AF_UNIX");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throwSystemError("connect", path);
  }
  return fd;
}

std::atomic<std::uint64_t> connectionCounter{0};

}  // namespace

struct SocketRelay {
  std::string id;
  SocketRelays::Action action;
  std::uint32_t port;
  std::string guestPath;
  UniqueFd listener;
  UniqueFd wake;       // eventfd that ends the accept loop
  UniqueFd folder;     // into: the folder holding the served socket
  std::string name;    // into: the socket's name in `folder`
  RelaySet connections;
  std::thread loop;

  // Accepts connections until woken; each is joined to its other end.
  void run(const Transport& transport) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::cerr << "vevader: socket relay " << id << ": poll: " << std::strerror(errno) << std::endl;
        return;
      }
      if (fds[1].revents) return;
      const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        std::cerr << "vevader: socket relay " << id << ": accept: " << std::strerror(errno) << std::endl;
        return;
      }
      UniqueFd connection(accepted);
      try {
        UniqueFd other = action == SocketRelays::Action::into ? transport.dial(port) : connectInRoot(guestPath);
        connections.add(std::to_string(++connectionCounter), connection.release(), other.release());
      } catch (...) {
        // The client sees its connection close.
        std::cerr << "vevader: socket relay " << id << ": " << describeCurrentError() << std::endl;
      }
    }
  }

  void stop(const Transport& transport) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    if (loop.joinable()) loop.join();
    connections.stopAll();
    listener.reset();
    if (action == SocketRelays::Action::into) {
      struct stat st;
      if (folder && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlinkat(folder.get(), name.c_str(), 0);
      }
    } else {
      transport.unlisten(port);
    }
  }
};

SocketRelays::SocketRelays(const Transport& transport) : transport_(transport) {}

SocketRelays::~SocketRelays() {
  std::map<std::string, std::unique_ptr<SocketRelay>> relays;
  {
    std::lock_guard guard(mutex_);
    relays = std::move(relays_);
    relays_.clear();
  }
  for (auto& [id, relay] : relays) relay->stop(transport_);
}

void SocketRelays::start(const std::string& id, Action action, std::uint32_t port, const std::string& guestPath,
                         std::optional<std::uint32_t> permissions) {
  checkIdentifier(id, "socket relay id");
  if (guestPath.empty() || guestPath[0] != '/' || guestPath.find('\0') != std::string::npos) {
    fail(Code::invalidArgument, "socket path '" + guestPath + "' is not absolute");
  }
  if (permissions && (*permissions & ~07777u) != 0) {
    fail(Code::invalidArgument, "invalid socket permissions " + std::to_string(*permissions));
  }
  {
    std::lock_guard guard(mutex_);
    if (relays_.contains(id)) fail(Code::exists, "socket relay " + id + " already exists");
  }

  auto relay = std::make_unique<SocketRelay>();
  relay->id = id;
  relay->action = action;
  relay->port = port;
  relay->guestPath = guestPath;
  relay->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!relay->wake) throwSystemError("eventfd", "socket relay " + id);

  if (action == Action::into) {
    const RootedPath rooted = splitRootedPath(guestPath);
    const auto slash = rooted.relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rooted.relative.substr(0, slash);
    relay->name = slash == std::string::npos ? rooted.relative : rooted.relative.substr(slash + 1);
    if (relay->name.empty() || relay->name == "." || relay->name == "..") {
      fail(Code::invalidArgument, "socket path '" + guestPath + "' names no file");
    }
    UniqueFd root = openDirectory(rooted.root);
    relay->folder = makeDirectoriesInRoot(root.get(), parent, 0755);
    struct stat st;
    if (::fstatat(relay->folder.get(), relay->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlinkat(relay->folder.get(), relay->name.c_str(), 0);  // a leftover of an earlier relay
    }
    relay->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!relay->listener) throwSystemError("socket", "AF_UNIX");
    const sockaddr_un address = unixAddress(procPath(relay->folder.get()) + "/" + relay->name);
    if (::bind(relay->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throwSystemError("bind", guestPath);
    }
    try {
      if (permissions && ::fchmodat(relay->folder.get(), relay->name.c_str(), *permissions, 0) != 0) {
        throwSystemError("chmod", guestPath);
      }
      if (::listen(relay->listener.get(), 128) != 0) throwSystemError("listen", guestPath);
    } catch (...) {
      ::unlinkat(relay->folder.get(), relay->name.c_str(), 0);
      throw;
    }
  } else {
    relay->listener = transport_.listen(port);
  }

  SocketRelay* raw = relay.get();
  {
    std::lock_guard guard(mutex_);
    if (relays_.contains(id)) {
      relay->stop(transport_);
      fail(Code::exists, "socket relay " + id + " already exists");
    }
    raw->loop = std::thread([raw, this] { raw->run(transport_); });
    relays_[id] = std::move(relay);
  }
}

void SocketRelays::stop(const std::string& id) {
  std::unique_ptr<SocketRelay> relay;
  {
    std::lock_guard guard(mutex_);
    auto it = relays_.find(id);
    if (it == relays_.end()) fail(Code::notFound, "socket relay " + id + " not found");
    relay = std::move(it->second);
    relays_.erase(it);
  }
  relay->stop(transport_);
}

std::size_t SocketRelays::size() const {
  std::lock_guard guard(mutex_);
  return relays_.size();
}

}  // namespace boxhaven::vevader
