// A small stand-in for the guest agent, run as a machine's init in tests: it serves a few calls of
// the agent's service on the machine's hybrid vsock port 1024, and answers Getenv keys that start
// with "test." by probing the machine from inside (see probe()).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BoxhavenProto/SandboxContext.grpc.pb.h"

namespace api = com::vurad::boxhaven::sandbox::v3;

namespace {

std::string machineDir() {
  const char* dir = std::getenv("BOXHAVEN_MACHINE_DIR");
  return dir ? dir : "/run/.machine";
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string errorText(int error) { return std::string("error ") + strerrorname_np(error); }

std::string readSome(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorText(errno);
  std::string data(limit, '\0');
  const ssize_t got = ::read(fd, data.data(), limit);
  const int error = errno;
  ::close(fd);
  if (got < 0) return errorText(error);
  data.resize(static_cast<std::size_t>(got));
  return data;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un result{};
  result.sun_family = AF_UNIX;
  std::snprintf(result.sun_path, sizeof result.sun_path, "%s", path.c_str());
  return result;
}

// Fork a child that touches `mib` MiB and report how it ended.
std::string allocate(long mib) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) _exit(3);
    for (std::size_t i = 0; i < size; i += 4096) block[i] = 1;
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

std::string listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errorText(errno);
  std::vector<std::string> names;
  while (auto* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

std::string dialHost(const std::string& port, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto target = address(machineDir() + "/vsock/h" + port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    const int error = errno;
    ::close(fd);
    return errorText(error);
  }
  [[maybe_unused]] auto n = ::write(fd, message.data(), message.size());
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    reply.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return "ok " + reply;
}

std::string listenGuest(const std::string& port) {
  const std::string path = machineDir() + "/vsock/g" + port;
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto local = address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd, 4) != 0) {
    return errorText(errno);
  }
  std::thread([fd, port] {
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      const std::string message = "from guest port " + port;
      [[maybe_unused]] auto n = ::write(connection, message.data(), message.size());
      ::close(connection);
    }
    ::close(fd);
  }).detach();
  return "listening";
}

// "test.<command>:<arguments separated by ':'>".
std::string probe(const std::string& key) {
  const auto parts = split(key.substr(5), ':');
  const std::string& command = parts[0];
  auto arg = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
  if (command == "alloc") return allocate(std::stol(arg(1)));
  if (command == "read") return readSome(arg(1), std::stoul(arg(2).empty() ? "4096" : arg(2)));
  if (command == "ls") return listFolder(arg(1));
  if (command == "dial") return dialHost(arg(1), arg(2));
  if (command == "listen") return listenGuest(arg(1));
  if (command == "write") {
    const int fd = ::open(arg(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errorText(errno);
    const std::string data = arg(2);
    const ssize_t put = ::write(fd, data.data(), data.size());
    const int error = errno;
    ::close(fd);
    return put == static_cast<ssize_t>(data.size()) ? "ok" : errorText(error);
  }
  if (command == "writedev") {
    const int fd = ::open(arg(1).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errorText(errno);
    char block[512] = {};
    const ssize_t put = ::write(fd, block, sizeof block);
    const int error = errno;
    ::close(fd);
    return put == 512 ? "ok" : errorText(error);
  }
  if (command == "mknod") {
    const std::string path = arg(1);
    ::unlink(path.c_str());
    const mode_t type = arg(2) == "b" ? S_IFBLK : S_IFCHR;
    if (::mknod(path.c_str(), type | 0600, makedev(std::stoul(arg(3)), std::stoul(arg(4)))) != 0) {
      return "mknod " + errorText(errno);
    }
    return "read " + readSome(path, 512).substr(0, 6);
  }
  if (command == "mount") {
    ::mkdir(arg(2).c_str(), 0755);
    const unsigned long flags = arg(4) == "ro" ? MS_RDONLY : 0;
    if (::mount(arg(1).c_str(), arg(2).c_str(), arg(3).c_str(), flags, nullptr) != 0) {
      return errorText(errno);
    }
    return "ok";
  }
  if (command == "bind") {
    ::mkdir(arg(2).c_str(), 0755);
    if (::mount(arg(1).c_str(), arg(2).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return errorText(errno);
    }
    return "ok";
  }
  if (command == "sysctl") {
    const int fd = ::open(arg(1).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errorText(errno);
    const ssize_t put = ::write(fd, arg(2).data(), arg(2).size());
    const int error = errno;
    ::close(fd);
    return put > 0 ? "ok" : errorText(error);
  }
  if (command == "exit") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::_Exit(7);
    }).detach();
    return "exiting";
  }
  if (command == "pid") return std::to_string(::getpid());
  if (command == "hostname") {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }
  return "unknown command " + command;
}

class Service final : public api::SandboxContext::Service {
 public:
  grpc::Status Getenv(grpc::ServerContext*, const api::GetenvRequest* request,
                      api::GetenvResponse* response) override {
    const std::string& key = request->key();
    if (key.rfind("test.", 0) == 0) {
      response->set_value(probe(key));
    } else if (const char* value = std::getenv(key.c_str())) {
      response->set_value(value);
    }
    return grpc::Status::OK;
  }

  grpc::Status Stat(grpc::ServerContext*, const api::StatRequest* request,
                    api::StatResponse* response) override {
    struct stat status {};
    if (::lstat(request->path().c_str(), &status) != 0) {
      if (errno == ENOENT) return grpc::Status(grpc::StatusCode::NOT_FOUND, request->path());
      response->set_error(std::strerror(errno));
      return grpc::Status::OK;
    }
    auto* out = response->mutable_stat();
    out->set_dev(status.st_dev);
    out->set_ino(status.st_ino);
    out->set_mode(status.st_mode);
    out->set_nlink(status.st_nlink);
    out->set_uid(status.st_uid);
    out->set_gid(status.st_gid);
    out->set_rdev(status.st_rdev);
    out->set_size(status.st_size);
    return grpc::Status::OK;
  }

  grpc::Status WriteFile(grpc::ServerContext*, const api::WriteFileRequest* request,
                         api::WriteFileResponse*) override {
    const int fd = ::open(request->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          request->mode() ? request->mode() : 0644);
    if (fd < 0) return grpc::Status(grpc::StatusCode::INTERNAL, std::strerror(errno));
    const auto& data = request->data();
    const ssize_t put = ::write(fd, data.data(), data.size());
    ::close(fd);
    if (put != static_cast<ssize_t>(data.size())) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "short write");
    }
    return grpc::Status::OK;
  }

  grpc::Status Kill(grpc::ServerContext*, const api::KillRequest* request,
                    api::KillResponse* response) override {
    response->set_result(::kill(request->pid(), request->signal()) == 0 ? 0 : -errno);
    return grpc::Status::OK;
  }

  // The clock is the host's: nothing to set.
  grpc::Status SetTime(grpc::ServerContext*, const api::SetTimeRequest*,
                       api::SetTimeResponse*) override {
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int listenDelayMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--listen-delay-ms") listenDelayMs = std::atoi(argv[i + 1]);
    if (option == "--print") std::printf("%s\n", argv[i + 1]);
  }
  std::printf("test agent pid %d\n", ::getpid());
  std::fflush(stdout);
  std::fprintf(stderr, "test agent stderr\n");
  if (listenDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(listenDelayMs));
  const std::string socketPath = machineDir() + "/vsock/g1024";
  ::unlink(socketPath.c_str());
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", socketPath.c_str());
    return 1;
  }
  server->Wait();
  return 0;
}
