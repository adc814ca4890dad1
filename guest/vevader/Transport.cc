#include "guest/vevader/Transport.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guest/vevader/Errors.h"

namespace boxhaven::vevader {

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    fail(BoxhavenError::Code::invalidArgument, "socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

UniqueFd Transport::listen(std::uint32_t port) const {
  if (machineDir_) {
    const std::string path = *machineDir_ + "/vsock/g" + std::to_string(port);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throwSystemError("socket", "AF_UNIX");
    // Bound under a temporary name and renamed once listening: a host that sees the socket can
    // connect at once instead of being refused between bind and listen.
    const std::string staging = path + ".new";
    const sockaddr_un address = unixAddress(staging);
    ::unlink(staging.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throwSystemError("bind", staging);
    }
    if (::listen(fd.get(), 128) != 0) throwSystemError("listen", staging);
    if (::rename(staging.c_str(), path.c_str()) != 0) throwSystemError("rename", path);
    return fd;
  }
  UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throwSystemError("socket", "AF_VSOCK");
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = port;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throwSystemError("bind", "vsock port " + std::to_string(port));
  }
  if (::listen(fd.get(), 128) != 0) throwSystemError("listen", "vsock port " + std::to_string(port));
  return fd;
}

void Transport::unlisten(std::uint32_t port) const noexcept {
  if (machineDir_) ::unlink((*machineDir_ + "/vsock/g" + std::to_string(port)).c_str());
}

UniqueFd Transport::dial(std::uint32_t port) const {
  if (machineDir_) {
    const std::string path = *machineDir_ + "/vsock/h" + std::to_string(port);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throwSystemError("socket", "AF_UNIX");
    const sockaddr_un address = unixAddress(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // A port without a listener has no socket file: vsock calls that a refusal.
      const int error = errno == ENOENT ? ECONNREFUSED : errno;
      throwSystemError(error, "connect", "host vsock port " + std::to_string(port));
    }
    return fd;
  }
  UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throwSystemError("socket", "AF_VSOCK");
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_HOST;
  address.svm_port = port;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throwSystemError("connect", "host vsock port " + std::to_string(port));
  }
  return fd;
}

}  // namespace boxhaven::vevader
