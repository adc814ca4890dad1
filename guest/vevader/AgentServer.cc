#include "guest/vevader/AgentServer.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "BoxhavenError/BoxhavenError.h"
#include "guest/vevader/ProcessManager.h"
#include "guest/vevader/Reaper.h"
#include "guest/vevader/SandboxService.h"
#include "guest/vevader/Transport.h"

namespace boxhaven::vevader {

namespace {

// In a virtual machine the agent boots the guest: the kernel hands it an empty root.
void mountMachine() {
  struct Fs {
    const char* source;
    const char* target;
    const char* type;
    unsigned long flags;
    const char* data;
  };
  const Fs filesystems[] = {
      {"proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
      {"sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
      {"devtmpfs", "/dev", "devtmpfs", MS_NOSUID, "mode=0755"},
      {"devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "gid=5,mode=0620,ptmxmode=0666"},
      {"tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"},
      {"tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"},
      {"tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"},
      {"cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
  };
  for (const auto& fs : filesystems) {
    ::mkdir(fs.target, 0755);
    if (::mount(fs.source, fs.target, fs.type, fs.flags, fs.data) != 0 && errno != EBUSY) {
      std::cerr << "vevader: mount " << fs.target << ": " << std::strerror(errno) << std::endl;
    }
  }
}

}  // namespace

int runAgent() {
  // Descriptors 0-2 must exist, or a socket could land there and be taken for a stream.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  // As PID 1 a stray signal must not end the machine; processes get default dispositions back.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::umask(0);

  std::optional<std::string> machineDir;
  if (const char* dir = std::getenv("BOXHAVEN_MACHINE_DIR"); dir && *dir) machineDir = dir;
  if (!machineDir) mountMachine();

  try {
    static Transport transport(machineDir);
    // Both live as long as the process: the reaper's thread may block in the kernel for good.
    static Reaper* reaper = new Reaper();
    static ProcessManager* processes = new ProcessManager(transport, *reaper, transport.local());
    static SandboxService service(transport, *processes);

    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(64 << 20);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
      std::cerr << "vevader: cannot start the service" << std::endl;
      return 1;
    }
    UniqueFd listener = transport.listen(kAgentPort);
    std::cerr << "vevader: serving on " << (machineDir ? "hybrid" : "") << " vsock port " << kAgentPort
              << std::endl;
    for (;;) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) ::usleep(100000);
          continue;
        }
        std::cerr << "vevader: accept: " << std::strerror(errno) << std::endl;
        return 1;
      }
      // gRPC owns the descriptor from here on; it must be non-blocking or calls hang.
      grpc::AddInsecureChannelFromFd(server.get(), fd);
    }
  } catch (...) {
    std::cerr << "vevader: " << describeCurrentError() << std::endl;
    return 1;
  }
}

}  // namespace boxhaven::vevader
