#include "guest/vevader/StreamRelays.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace boxhaven::vevader {

// Writes everything to a non-blocking `fd`, unless `stopFd` becomes readable first.
void writeAll(int fd, const char* data, std::size_t size, int stopFd) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          throw std::system_error(errno, std::system_category(), "poll");
        }
        if (fds[1].revents & POLLIN) throw std::system_error(ECANCELED, std::system_category(), "write");
        continue;
      }
      throw std::system_error(errno, std::system_category(), "write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies the host's stdin bytes into the process. On the close event, whatever already arrived is
// passed on first; then the pipe is closed (end of file) or, with a terminal, an end-of-file
// character is typed.
void relayInput(int socket, int target, int closeEvent, int stopEvent, bool terminal,
                UniqueFd ownedTarget) {
  char buffer[65536];
  bool closing = false;
  for (;;) {
    pollfd fds[3] = {{socket, POLLIN, 0}, {closeEvent, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    if (!closing && ::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!closing && (fds[2].revents & POLLIN)) return;
    if (!closing && (fds[1].revents & POLLIN)) closing = true;
    ssize_t n;
    if (closing) {
      n = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    } else {
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      n = ::read(socket, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The host hung up: nothing more can come.
        closing = true;
        continue;
      }
    }
    try {
      writeAll(target, buffer, static_cast<std::size_t>(n), stopEvent);
    } catch (const std::system_error&) {
      return;  // the process is gone, or it is being deleted
    }
  }
  if (terminal && closing) {
    const char eof = 4;  // VEOF of a terminal in canonical mode
    (void)!::write(target, &eof, 1);
  }
  ownedTarget.reset();
}

// Copies the terminal's output to the host's stdout stream and ends it when the terminal closes.
void relayOutput(int master, int socket, int stopEvent) {
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    const ssize_t n = ::read(master, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO once every holder of the terminal closed it
    try {
      writeAll(socket, buffer, static_cast<std::size_t>(n), stopEvent);
    } catch (const std::system_error&) {
      break;
    }
  }
  ::shutdown(socket, SHUT_WR);
}

}  // namespace boxhaven::vevader
