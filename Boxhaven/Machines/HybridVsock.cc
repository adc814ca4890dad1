#include "Boxhaven/Machines/HybridVsock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace boxhaven::hybridvsock {

namespace {
sockaddr_un socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}
}  // namespace

std::filesystem::path guestSocket(const std::filesystem::path& folder, std::uint32_t port) {
  return folder / ("g" + std::to_string(port));
}

std::filesystem::path hostSocket(const std::filesystem::path& folder, std::uint32_t port) {
  return folder / ("h" + std::to_string(port));
}

UniqueFd dialGuest(const std::filesystem::path& folder, std::uint32_t port) {
  const auto path = guestSocket(folder, port);
  const sockaddr_un address = socketAddress(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket(" + path.string() + ")");
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    // No socket file and a file nobody listens on both mean nothing listens on the port.
    const int error = errno == ENOENT ? ECONNREFUSED : errno;
    throw std::system_error(error, std::generic_category(), "connect(" + path.string() + ")");
  }
  return fd;
}

std::shared_ptr<VsockListener> listenHost(const std::filesystem::path& folder, std::uint32_t port) {
  const auto path = hostSocket(folder, port);
  const sockaddr_un address = socketAddress(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket(" + path.string() + ")");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "unlink(" + path.string() + ")");
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind(" + path.string() + ")");
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "listen(" + path.string() + ")");
  }
  return std::make_shared<VsockListener>(port, std::move(fd), path);
}

}  // namespace boxhaven::hybridvsock
