// A small static Unix socket client and server for the containers of the relay tests (busybox has
// neither).
//   sockettool serve PATH TAG  — serves PATH: each connection gets back every byte it sends, as it
//                                arrives, and after its end of file the line "TAG\n"; connections
//                                are served at the same time (one child each).
//   sockettool connect PATH    — copies stdin to the socket (then shuts its write side) and the
//                                socket to stdout, until the server closes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_un address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  return a;
}

int serve(const char* path, const std::string& tag) {
  ::signal(SIGCHLD, SIG_IGN);
  ::unlink(path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address(path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (::fork() == 0) {
      ::close(listener);
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!writeAll(connection, buffer, static_cast<size_t>(n))) _exit(1);
      }
      const std::string trailer = tag + "\n";
      writeAll(connection, trailer.data(), trailer.size());
      _exit(0);
    }
    ::close(connection);
  }
}

int connectTo(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  bool inputOpen = true;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) {
        inputOpen = false;
        ::shutdown(fd, SHUT_WR);
      } else if (!writeAll(fd, buffer, static_cast<size_t>(n))) {
        return 1;
      }
    }
    if (fds[0].revents) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return 0;
      if (!writeAll(1, buffer, static_cast<size_t>(n))) return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "connect") == 0) return connectTo(argv[2]);
  std::fprintf(stderr, "usage: sockettool serve PATH TAG | connect PATH\n");
  return 2;
}
