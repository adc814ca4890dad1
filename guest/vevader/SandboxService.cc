#include "guest/vevader/SandboxService.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "guest/vevader/Errors.h"
#include "guest/vevader/Netlink.h"
#include "guest/vevader/ProcessPlan.h"
#include "guest/vevader/ResolverFiles.h"
#include "guest/vevader/SafePath.h"

namespace boxhaven::vevader {

namespace {

using Code = BoxhavenError::Code;

std::optional<std::string> optionalText(bool present, const std::string& value) {
  return present ? std::optional(value) : std::nullopt;
}

void checkAbsolute(const std::string& path, const char* what) {
  if (path.empty() || path[0] != '/') fail(Code::invalidArgument, std::string(what) + " '" + path + "' is not absolute");
  if (path.find('\0') != std::string::npos) fail(Code::invalidArgument, std::string(what) + " holds a NUL byte");
}

// A folder for `path`, made if missing; inside a container root without leaving it. The result is
// a path that reaches the folder for mount(2).
struct Target {
  UniqueFd fd;
  std::string path;
};
Target prepareTarget(const std::string& path) {
  checkAbsolute(path, "mount destination");
  const RootedPath rooted = splitRootedPath(path);
  UniqueFd root = openDirectory(rooted.root);
  Target target;
  target.fd = makeDirectoriesInRoot(root.get(), rooted.relative, 0755);
  target.path = "/proc/self/fd/" + std::to_string(target.fd.get());
  return target;
}

void fillTime(google::protobuf::Timestamp* out, const timespec& t) {
  out->set_seconds(t.tv_sec);
  out->set_nanos(static_cast<std::int32_t>(t.tv_nsec));
}

}  // namespace

SandboxService::SandboxService(const Transport& transport, ProcessManager& processes)
    : transport_(transport), processes_(processes), socketRelays_(transport) {}

grpc::Status SandboxService::Mount(grpc::ServerContext*, const api::MountRequest* request,
                                   api::MountResponse*) {
  return guarded([&] {
    const std::vector<std::string> options(request->options().begin(), request->options().end());
    const MountOptions parsed = parseMountOptions(options);
    const std::string& type = request->type();
    if (transport_.local() && type == "devtmpfs") {
      fail(Code::invalidArgument, "devtmpfs is not mounted in a machine that shares the host's kernel");
    }
    std::string source = request->source();
    bool bind = parsed.bind || type == "bind";
    bool recursive = parsed.recursive;
    if (type == "virtiofs" && transport_.local()) {
      // The backend's share folder stands in for the virtio-fs device: the tag "virtiofs" is the
      // whole folder, any other tag one share in it.
      const std::string tag = request->source();
      if (tag.empty() || tag == "." || tag == ".." || tag.find('/') != std::string::npos) {
        fail(Code::invalidArgument, "invalid share tag '" + tag + "'");
      }
      source = *transport_.machineDir() + "/virtiofs" + (tag == "virtiofs" ? "" : "/" + tag);
      struct stat st;
      if (::stat(source.c_str(), &st) != 0) fail(Code::notFound, "share '" + tag + "' not found");
      bind = true;
      recursive = true;
    }
    Target target = prepareTarget(request->destination());
    if (bind) {
      if (::mount(source.c_str(), target.path.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0),
                  nullptr) != 0) {
        throwSystemError("mount", source + " on " + request->destination());
      }
      if (parsed.attributes != 0) {
        mount_attr attr{};
        attr.attr_set = parsed.attributes;
        if (::mount_setattr(AT_FDCWD, request->destination().c_str(), recursive ? AT_RECURSIVE : 0,
                            &attr, sizeof(attr)) != 0) {
          const int error = errno;
          ::umount2(request->destination().c_str(), MNT_DETACH);
          throwSystemError(error, "mount_setattr", request->destination());
        }
      }
    } else {
      if (::mount(source.c_str(), target.path.c_str(), type.c_str(), parsed.flags,
                  parsed.data.empty() ? nullptr : parsed.data.c_str()) != 0) {
        throwSystemError("mount", type + " " + source + " on " + request->destination());
      }
    }
    if (parsed.propagation != 0 &&
        ::mount(nullptr, request->destination().c_str(), nullptr, parsed.propagation, nullptr) != 0) {
      throwSystemError("mount", "propagation of " + request->destination());
    }
  });
}

grpc::Status SandboxService::Umount(grpc::ServerContext*, const api::UmountRequest* request,
                                    api::UmountResponse*) {
  return guarded([&] {
    checkAbsolute(request->path(), "unmount path");
    if (::umount2(request->path().c_str(), request->flags()) != 0) throwSystemError("umount2", request->path());
  });
}

grpc::Status SandboxService::Setenv(grpc::ServerContext*, const api::SetenvRequest* request,
                                    api::SetenvResponse*) {
  return guarded([&] {
    const std::string& key = request->key();
    if (key.empty() || key.find_first_of("=\0", 0, 2) != std::string::npos) {
      fail(Code::invalidArgument, "invalid environment variable name '" + key + "'");
    }
    std::lock_guard lock(environmentMutex_);
    const int rc = request->has_value() ? ::setenv(key.c_str(), request->value().c_str(), 1)
                                        : ::unsetenv(key.c_str());
    if (rc != 0) throwSystemError("setenv", key);
  });
}

grpc::Status SandboxService::Getenv(grpc::ServerContext*, const api::GetenvRequest* request,
                                    api::GetenvResponse* response) {
  return guarded([&] {
    std::lock_guard lock(environmentMutex_);
    if (const char* value = ::getenv(request->key().c_str())) response->set_value(value);
  });
}

grpc::Status SandboxService::Mkdir(grpc::ServerContext*, const api::MkdirRequest* request,
                                   api::MkdirResponse*) {
  return guarded([&] {
    checkAbsolute(request->path(), "mkdir path");
    const mode_t mode = static_cast<mode_t>(request->perms() & 07777);
    const RootedPath rooted = splitRootedPath(request->path());
    UniqueFd root = openDirectory(rooted.root);
    if (request->all()) {
      makeDirectoriesInRoot(root.get(), rooted.relative, mode);
      return;
    }
    const auto slash = rooted.relative.rfind('/');
    UniqueFd parent = slash == std::string::npos
                          ? openInRoot(root.get(), "", O_PATH | O_DIRECTORY)
                          : openInRoot(root.get(), rooted.relative.substr(0, slash), O_PATH | O_DIRECTORY);
    const std::string name = slash == std::string::npos ? rooted.relative : rooted.relative.substr(slash + 1);
    if (name.empty()) fail(Code::exists, "mkdir: " + request->path() + " exists");
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0) throwSystemError("mkdir", request->path());
  });
}

grpc::Status SandboxService::Sysctl(grpc::ServerContext*, const api::SysctlRequest* request,
                                    api::SysctlResponse*) {
  return guarded([&] {
    // Check every key before writing any.
    std::vector<std::pair<std::string, std::string>> writes;
    for (const auto& [key, value] : request->settings()) {
      const std::string path = sysctlPath(key);
      if (transport_.local() && !namespacedSysctl(key)) {
        fail(Code::invalidArgument,
             "sysctl " + key + " is not namespaced: it would change the host's kernel");
      }
      writes.emplace_back(path, value);
    }
    for (const auto& [path, value] : writes) {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (!fd) throwSystemError("open", path);
      if (::write(fd.get(), value.data(), value.size()) < 0) throwSystemError("write", path);
    }
  });
}

grpc::Status SandboxService::SetTime(grpc::ServerContext*, const api::SetTimeRequest* request,
                                     api::SetTimeResponse*) {
  return guarded([&] {
    // The local machine's clock is the host's: it is never set from here.
    if (transport_.local()) return;
    timeval t{static_cast<time_t>(request->sec()), static_cast<suseconds_t>(request->usec())};
    if (::settimeofday(&t, nullptr) != 0) throwSystemError("settimeofday", std::to_string(request->sec()));
  });
}

grpc::Status SandboxService::SetupEmulator(grpc::ServerContext*, const api::SetupEmulatorRequest*,
                                           api::SetupEmulatorResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "SetupEmulator is not supported by this agent");
}

grpc::Status SandboxService::WriteFile(grpc::ServerContext*, const api::WriteFileRequest* request,
                                       api::WriteFileResponse*) {
  return guarded([&] {
    checkAbsolute(request->path(), "write path");
    const RootedPath rooted = splitRootedPath(request->path());
    UniqueFd root = openDirectory(rooted.root);
    const auto& flags = request->flags();
    writeFileInRoot(root.get(), rooted.relative, request->data(),
                    static_cast<mode_t>(request->mode() & 07777), flags.create_if_missing(),
                    flags.append(), flags.create_parent_dirs());
  });
}

grpc::Status SandboxService::Copy(grpc::ServerContext*, const api::CopyRequest*,
                                  grpc::ServerWriter<api::CopyResponse>*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Copy is not supported by this agent");
}

grpc::Status SandboxService::Stat(grpc::ServerContext*, const api::StatRequest* request,
                                  api::StatResponse* response) {
  return guarded([&] {
    const std::string root = request->root().empty() ? "/" : request->root();
    checkAbsolute(root, "stat root");
    UniqueFd rootFd = openDirectory(root);
    UniqueFd fd = openInRoot(rootFd.get(), request->path(), O_PATH | O_NOFOLLOW);
    struct stat st;
    if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0) throwSystemError("stat", request->path());
    auto* out = response->mutable_stat();
    out->set_dev(st.st_dev);
    out->set_ino(st.st_ino);
    out->set_mode(st.st_mode);
    out->set_nlink(st.st_nlink);
    out->set_uid(st.st_uid);
    out->set_gid(st.st_gid);
    out->set_rdev(st.st_rdev);
    out->set_size(st.st_size);
    out->set_blksize(st.st_blksize);
    out->set_blocks(st.st_blocks);
    fillTime(out->mutable_atime(), st.st_atim);
    fillTime(out->mutable_mtime(), st.st_mtim);
    fillTime(out->mutable_ctime(), st.st_ctim);
  });
}

grpc::Status SandboxService::FilesystemOperation(grpc::ServerContext*,
                                                 const api::FilesystemOperationRequest*,
                                                 api::FilesystemOperationResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "FilesystemOperation is not supported by this agent");
}

grpc::Status SandboxService::CreateProcess(grpc::ServerContext*,
                                           const api::CreateProcessRequest* request,
                                           api::CreateProcessResponse*) {
  return guarded([&] {
    CreateRequest create;
    create.id = request->id();
    create.containerID = optionalText(request->has_containerid(), request->containerid());
    if (request->has_stdin()) create.stdinPort = request->stdin();
    if (request->has_stdout()) create.stdoutPort = request->stdout();
    if (request->has_stderr()) create.stderrPort = request->stderr();
    create.configuration = request->configuration();
    processes_.create(create);
  });
}

grpc::Status SandboxService::DeleteProcess(grpc::ServerContext*,
                                           const api::DeleteProcessRequest* request,
                                           api::DeleteProcessResponse*) {
  return guarded([&] {
    processes_.remove(request->id(), optionalText(request->has_containerid(), request->containerid()));
  });
}

grpc::Status SandboxService::StartProcess(grpc::ServerContext*,
                                          const api::StartProcessRequest* request,
                                          api::StartProcessResponse* response) {
  return guarded([&] {
    response->set_pid(
        processes_.start(request->id(), optionalText(request->has_containerid(), request->containerid())));
  });
}

grpc::Status SandboxService::KillProcess(grpc::ServerContext*,
                                         const api::KillProcessRequest* request,
                                         api::KillProcessResponse* response) {
  return guarded([&] {
    processes_.signal(request->id(), optionalText(request->has_containerid(), request->containerid()),
                      request->signal());
    response->set_result(0);
  });
}

grpc::Status SandboxService::WaitProcess(grpc::ServerContext* context,
                                         const api::WaitProcessRequest* request,
                                         api::WaitProcessResponse* response) {
  return guarded([&] {
    const ExitRecord exit =
        processes_.wait(request->id(), optionalText(request->has_containerid(), request->containerid()),
                        [context] { return context->IsCancelled(); });
    response->set_exitcode(exit.exitCode);
    const auto since = exit.exitedAt.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    response->mutable_exited_at()->set_seconds(seconds.count());
    response->mutable_exited_at()->set_nanos(static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()));
  });
}

grpc::Status SandboxService::ResizeProcess(grpc::ServerContext*,
                                           const api::ResizeProcessRequest* request,
                                           api::ResizeProcessResponse*) {
  return guarded([&] {
    processes_.resize(request->id(), optionalText(request->has_containerid(), request->containerid()),
                      request->rows(), request->columns());
  });
}

grpc::Status SandboxService::CloseProcessStdin(grpc::ServerContext*,
                                               const api::CloseProcessStdinRequest* request,
                                               api::CloseProcessStdinResponse*) {
  return guarded([&] {
    processes_.closeStdin(request->id(), optionalText(request->has_containerid(), request->containerid()));
  });
}

grpc::Status SandboxService::ContainerStatistics(grpc::ServerContext*,
                                                 const api::ContainerStatisticsRequest*,
                                                 api::ContainerStatisticsResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "ContainerStatistics is not supported by this agent");
}

grpc::Status SandboxService::ProxyVsock(grpc::ServerContext*, const api::ProxyVsockRequest* request,
                                        api::ProxyVsockResponse*) {
  return guarded([&] {
    SocketRelays::Action action;
    switch (request->action()) {
      case api::ProxyVsockRequest::INTO: action = SocketRelays::Action::into; break;
      case api::ProxyVsockRequest::OUT_OF: action = SocketRelays::Action::outOf; break;
      default: fail(Code::invalidArgument, "invalid socket relay action " + std::to_string(request->action()));
    }
    socketRelays_.start(request->id(), action, request->vsock_port(), request->guestpath(),
                        request->has_guestsocketpermissions() ? std::optional(request->guestsocketpermissions())
                                                              : std::nullopt);
  });
}

grpc::Status SandboxService::StopVsockProxy(grpc::ServerContext*, const api::StopVsockProxyRequest* request,
                                            api::StopVsockProxyResponse*) {
  return guarded([&] { socketRelays_.stop(request->id()); });
}

grpc::Status SandboxService::IpLinkSet(grpc::ServerContext*, const api::IpLinkSetRequest* request,
                                       api::IpLinkSetResponse*) {
  return guarded([&] {
    netlink::linkSet(request->interface(), request->up(),
                     request->has_mtu() ? std::optional(request->mtu()) : std::nullopt);
  });
}

grpc::Status SandboxService::IpAddrAdd(grpc::ServerContext*, const api::IpAddrAddRequest* request,
                                       api::IpAddrAddResponse*) {
  return guarded([&] {
    if (!request->ipv4address().empty()) netlink::addressAdd(request->interface(), request->ipv4address());
    if (request->has_ipv6address() && !request->ipv6address().empty()) {
      netlink::addressAdd(request->interface(), request->ipv6address());
    }
  });
}

grpc::Status SandboxService::IpRouteAddLink(grpc::ServerContext*,
                                            const api::IpRouteAddLinkRequest* request,
                                            api::IpRouteAddLinkResponse*) {
  return guarded([&] {
    if (!request->dstipv4addr().empty()) {
      netlink::routeAddLink(request->interface(), request->dstipv4addr(), request->srcipv4addr());
    }
    if (request->has_dstipv6addr() && !request->dstipv6addr().empty()) {
      netlink::routeAddLink(request->interface(), request->dstipv6addr(),
                            request->has_srcipv6addr() ? request->srcipv6addr() : std::string());
    }
  });
}

grpc::Status SandboxService::IpRouteAddDefault(grpc::ServerContext*,
                                               const api::IpRouteAddDefaultRequest* request,
                                               api::IpRouteAddDefaultResponse*) {
  return guarded([&] {
    if (!request->ipv4gateway().empty()) {
      netlink::routeAddDefault(request->interface(), request->ipv4gateway());
    }
    if (request->has_ipv6gateway() && !request->ipv6gateway().empty()) {
      netlink::routeAddDefault(request->interface(), request->ipv6gateway());
    }
  });
}

grpc::Status SandboxService::ConfigureDns(grpc::ServerContext*,
                                          const api::ConfigureDnsRequest* request,
                                          api::ConfigureDnsResponse*) {
  return guarded([&] {
    checkAbsolute(request->location(), "resolver location");
    const std::string text = resolvConf(
        {request->nameservers().begin(), request->nameservers().end()},
        optionalText(request->has_domain(), request->domain()),
        {request->searchdomains().begin(), request->searchdomains().end()},
        {request->options().begin(), request->options().end()});
    UniqueFd root = openDirectory(request->location());
    writeFileInRoot(root.get(), "etc/resolv.conf", text, 0644, true, false, true);
  });
}

grpc::Status SandboxService::ConfigureHosts(grpc::ServerContext*,
                                            const api::ConfigureHostsRequest* request,
                                            api::ConfigureHostsResponse*) {
  return guarded([&] {
    checkAbsolute(request->location(), "hosts location");
    std::vector<HostsLine> lines;
    for (const auto& entry : request->entries()) {
      lines.push_back(HostsLine{entry.ipaddress(), {entry.hostnames().begin(), entry.hostnames().end()},
                                optionalText(entry.has_comment(), entry.comment())});
    }
    const std::string text = hostsFile(lines, optionalText(request->has_comment(), request->comment()));
    UniqueFd root = openDirectory(request->location());
    writeFileInRoot(root.get(), "etc/hosts", text, 0644, true, false, true);
  });
}

grpc::Status SandboxService::Sync(grpc::ServerContext*, const api::SyncRequest*, api::SyncResponse*) {
  ::sync();
  return grpc::Status::OK;
}

grpc::Status SandboxService::Kill(grpc::ServerContext*, const api::KillRequest* request,
                                  api::KillResponse* response) {
  return guarded([&] {
    // 0 and negative pids name process groups or every process of the machine.
    if (request->pid() <= 0) fail(Code::invalidArgument, "invalid pid " + std::to_string(request->pid()));
    if (request->signal() < 0 || request->signal() >= NSIG) {
      fail(Code::invalidArgument, "invalid signal " + std::to_string(request->signal()));
    }
    response->set_result(::kill(request->pid(), request->signal()) == 0 ? 0 : -errno);
  });
}

}  // namespace boxhaven::vevader
