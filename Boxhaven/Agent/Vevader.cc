#include "Boxhaven/Agent/Vevader.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "Boxhaven/Agent/RPCError.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenProto/SandboxContext.grpc.pb.h"

namespace boxhaven {

namespace api = com::vurad::boxhaven::sandbox::v3;

// The shared state behind every copy of one client. The mutex guards `closed`, `inFlight` and the
// reset of `stub`; it is never held across a call.
struct Vevader::Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<api::SandboxContext::Stub> stub;
  std::mutex mutex;
  std::condition_variable drained;
  bool closed = false;  // guarded by mutex
  int inFlight = 0;     // guarded by mutex
};

namespace {

using Stub = api::SandboxContext::Stub;

// Admits one call while the client is open and lets close() wait for it.
class CallScope {
 public:
  explicit CallScope(Vevader::Connection& connection) : connection_(connection) {
    std::lock_guard lock(connection_.mutex);
    if (connection_.closed) {
      throw RPCError(RPCError::Code::unavailable, "the agent client has been shut down");
    }
    ++connection_.inFlight;
    stub_ = connection_.stub;
  }
  ~CallScope() {
    std::lock_guard lock(connection_.mutex);
    if (--connection_.inFlight == 0) connection_.drained.notify_all();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  Stub& stub() const { return *stub_; }

 private:
  Vevader::Connection& connection_;
  std::shared_ptr<Stub> stub_;
};

[[noreturn]] void throwStatus(const grpc::Status& status) {
  throw RPCError(static_cast<RPCError::Code>(status.error_code()), status.error_message());
}

template <class Request, class Response>
using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// One unary call with empty metadata and default options; `prepare` may adjust the context.
template <class Request, class Response>
Response unary(Vevader::Connection& connection, Method<Request, Response> method,
               const Request& request,
               const std::function<void(grpc::ClientContext&)>& prepare = {}) {
  CallScope scope(connection);
  grpc::ClientContext context;
  if (prepare) prepare(context);
  Response response;
  const grpc::Status status = (scope.stub().*method)(&context, request, &response);
  if (!status.ok()) throwStatus(status);
  return response;
}

std::chrono::system_clock::time_point timePoint(const google::protobuf::Timestamp& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

Stat::Time statTime(bool present, const google::protobuf::Timestamp& t) {
  if (!present) return {};
  return {t.seconds(), t.nanos()};
}

}  // namespace

Vevader::Vevader(int fd) {
  if (fd < 0) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "invalid agent socket descriptor " + std::to_string(fd));
  }
  // The transport aborts the whole process on a descriptor that is not a usable socket; refuse it
  // here instead.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "agent socket descriptor " + std::to_string(fd) + " is not open");
  }
  if (!S_ISSOCK(st.st_mode)) {
    ::close(fd);
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "agent socket descriptor " + std::to_string(fd) + " is not a socket");
  }
  grpc::ChannelArguments arguments;
  // The agent connection lives as long as its sandbox: never close it for being idle.
  arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  auto connection = std::make_shared<Connection>();
  connection->channel = grpc::CreateCustomInsecureChannelFromFd("vevader", fd, arguments);
  connection->stub = api::SandboxContext::NewStub(connection->channel);
  connection_ = std::move(connection);
}

void Vevader::close() {
  std::unique_lock lock(connection_->mutex);
  connection_->closed = true;
  connection_->drained.wait(lock, [&] { return connection_->inFlight == 0; });
  // Dropping the last references tears the transport down and closes the socket.
  connection_->stub.reset();
  connection_->channel.reset();
}

void Vevader::standardSetup() {
  up("lo", std::nullopt);
  setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  mount(oci::Mount{"tmpfs", "tmpfs", "/tmp", {}, std::nullopt, std::nullopt});
  mount(oci::Mount{"devpts",
                   "devpts",
                   "/dev/pts",
                   {"gid=5", "mode=620", "ptmxmode=666"},
                   std::nullopt,
                   std::nullopt});
}

void Vevader::filesystemOperation(FilesystemOperation operation, const std::string& path,
                                  const std::optional<std::string>& containerID) {
  api::FilesystemOperationRequest request;
  request.set_path(path);
  if (containerID) request.set_containerid(*containerID);
  switch (operation) {
    case FilesystemOperation::trim:
      request.mutable_trim()->mutable_one_shot();
      break;
    case FilesystemOperation::freeze:
      request.mutable_freeze();
      break;
    case FilesystemOperation::thaw:
      request.mutable_thaw();
      break;
  }
  unary(*connection_, &Stub::FilesystemOperation, request);
}

std::string Vevader::getenv(const std::string& key) {
  api::GetenvRequest request;
  request.set_key(key);
  const auto response = unary(*connection_, &Stub::Getenv, request);
  return response.has_value() ? response.value() : std::string();
}

void Vevader::setenv(const std::string& key, const std::string& value) {
  api::SetenvRequest request;
  request.set_key(key);
  request.set_value(value);
  unary(*connection_, &Stub::Setenv, request);
}

void Vevader::mount(const oci::Mount& mount) {
  api::MountRequest request;
  request.set_type(mount.type);
  request.set_source(mount.source);
  request.set_destination(mount.destination);
  for (const auto& option : mount.options) request.add_options(option);
  unary(*connection_, &Stub::Mount, request);
}

void Vevader::umount(const std::string& path, std::int32_t flags) {
  api::UmountRequest request;
  request.set_path(path);
  request.set_flags(flags);
  unary(*connection_, &Stub::Umount, request);
}

void Vevader::mkdir(const std::string& path, bool all, std::uint32_t perms) {
  api::MkdirRequest request;
  request.set_path(path);
  request.set_all(all);
  request.set_perms(perms);
  unary(*connection_, &Stub::Mkdir, request);
}

std::int32_t Vevader::kill(std::int32_t pid, std::int32_t signal) {
  api::KillRequest request;
  request.set_pid(pid);
  request.set_signal(signal);
  return unary(*connection_, &Stub::Kill, request).result();
}

void Vevader::sync() { unary(*connection_, &Stub::Sync, api::SyncRequest{}); }

void Vevader::writeFile(const std::string& path, std::string_view data, WriteFileFlags flags,
                        std::uint32_t mode) {
  api::WriteFileRequest request;
  request.set_path(path);
  request.set_data(std::string(data));
  request.set_mode(mode);
  auto* wireFlags = request.mutable_flags();
  wireFlags->set_create_parent_dirs(flags.createParentDirectories);
  wireFlags->set_append(flags.append);
  wireFlags->set_create_if_missing(flags.create);
  unary(*connection_, &Stub::WriteFile, request);
}

void Vevader::createProcess(const std::string& id, const std::optional<std::string>& containerID,
                            std::optional<std::uint32_t> stdinPort,
                            std::optional<std::uint32_t> stdoutPort,
                            std::optional<std::uint32_t> stderrPort,
                            const std::optional<std::string>& ociRuntimePath,
                            const oci::Spec& configuration,
                            const std::optional<std::string>& options) {
  api::CreateProcessRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  if (stdinPort) request.set_stdin(*stdinPort);
  if (stdoutPort) request.set_stdout(*stdoutPort);
  if (stderrPort) request.set_stderr(*stderrPort);
  if (ociRuntimePath) request.set_ociruntimepath(*ociRuntimePath);
  request.set_configuration(configuration.toJSON());
  if (options) request.set_options(*options);
  unary(*connection_, &Stub::CreateProcess, request);
}

std::int32_t Vevader::startProcess(const std::string& id,
                                   const std::optional<std::string>& containerID) {
  api::StartProcessRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  return unary(*connection_, &Stub::StartProcess, request).pid();
}

void Vevader::signalProcess(const std::string& id, const std::optional<std::string>& containerID,
                            std::int32_t signal) {
  api::KillProcessRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  request.set_signal(signal);
  unary(*connection_, &Stub::KillProcess, request);
}

void Vevader::resizeProcess(const std::string& id, const std::optional<std::string>& containerID,
                            std::uint32_t columns, std::uint32_t rows) {
  api::ResizeProcessRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  request.set_rows(rows);
  request.set_columns(columns);
  unary(*connection_, &Stub::ResizeProcess, request);
}

ExitStatus Vevader::waitProcess(const std::string& id,
                                const std::optional<std::string>& containerID,
                                std::optional<std::int64_t> timeoutInSeconds,
                                std::stop_token stop) {
  api::WaitProcessRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);

  CallScope scope(*connection_);
  grpc::ClientContext context;
  if (timeoutInSeconds) {
    // Far beyond any wait, and small enough that the deadline arithmetic cannot overflow.
    constexpr std::int64_t kLongest = std::int64_t{100} * 365 * 24 * 3600;
    const std::int64_t seconds = std::clamp<std::int64_t>(*timeoutInSeconds, 0, kLongest);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  }
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stop.stop_possible()) {
    onStop.emplace(stop, std::function<void()>([&context] { context.TryCancel(); }));
  }
  api::WaitProcessResponse response;
  const grpc::Status status = scope.stub().WaitProcess(&context, request, &response);
  onStop.reset();
  if (!status.ok()) {
    try {
      throwStatus(status);
    } catch (const RPCError& error) {
      if (timeoutInSeconds && error.code() == RPCError::Code::deadlineExceeded) {
        throw BoxhavenError(BoxhavenError::Code::timeout,
                            "failed to wait for process exit within timeout of " +
                                std::to_string(*timeoutInSeconds) + " seconds",
                            std::current_exception());
      }
      if (stop.stop_requested() && error.code() == RPCError::Code::cancelled) {
        throw BoxhavenError(BoxhavenError::Code::cancelled,
                            "wait for process " + id + " was cancelled", std::current_exception());
      }
      throw;
    }
  }
  return ExitStatus{response.exitcode(), response.has_exited_at()
                                             ? timePoint(response.exited_at())
                                             : std::chrono::system_clock::time_point{}};
}

void Vevader::deleteProcess(const std::string& id, const std::optional<std::string>& containerID) {
  api::DeleteProcessRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  unary(*connection_, &Stub::DeleteProcess, request);
}

void Vevader::closeProcessStdin(const std::string& id,
                                const std::optional<std::string>& containerID) {
  api::CloseProcessStdinRequest request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  unary(*connection_, &Stub::CloseProcessStdin, request);
}

void Vevader::up(const std::string& name, std::optional<std::uint32_t> mtu) {
  api::IpLinkSetRequest request;
  request.set_interface(name);
  request.set_up(true);
  if (mtu) request.set_mtu(*mtu);
  unary(*connection_, &Stub::IpLinkSet, request);
}

void Vevader::down(const std::string& name) {
  api::IpLinkSetRequest request;
  request.set_interface(name);
  request.set_up(false);
  unary(*connection_, &Stub::IpLinkSet, request);
}

void Vevader::addressAdd(const std::string& name, const InterfaceAddress& address) {
  api::IpAddrAddRequest request;
  request.set_interface(name);
  request.set_ipv4address(address.ipv4Address.description());
  if (address.ipv6Address) request.set_ipv6address(address.ipv6Address->description());
  unary(*connection_, &Stub::IpAddrAdd, request);
}

void Vevader::routeAddLink(const std::string& name, const LinkRoute& route) {
  api::IpRouteAddLinkRequest request;
  request.set_interface(name);
  if (route.ipv4Destination) request.set_dstipv4addr(route.ipv4Destination->description() + "/32");
  if (route.ipv4Source) request.set_srcipv4addr(route.ipv4Source->description());
  if (route.ipv6Destination) {
    request.set_dstipv6addr(route.ipv6Destination->description() + "/128");
  }
  if (route.ipv6Source) request.set_srcipv6addr(route.ipv6Source->description());
  unary(*connection_, &Stub::IpRouteAddLink, request);
}

void Vevader::routeAddDefault(const std::string& name, const DefaultRoute& route) {
  api::IpRouteAddDefaultRequest request;
  request.set_interface(name);
  request.set_ipv4gateway(route.ipv4Gateway ? route.ipv4Gateway->description() : std::string());
  if (route.ipv6Gateway) request.set_ipv6gateway(route.ipv6Gateway->description());
  unary(*connection_, &Stub::IpRouteAddDefault, request);
}

void Vevader::configureDNS(const DNS& config, const std::string& location) {
  config.validate();
  api::ConfigureDnsRequest request;
  request.set_location(location);
  for (const auto& server : config.nameservers) request.add_nameservers(server);
  if (config.domain) request.set_domain(*config.domain);
  for (const auto& domain : config.searchDomains) request.add_searchdomains(domain);
  for (const auto& option : config.options) request.add_options(option);
  unary(*connection_, &Stub::ConfigureDns, request);
}

void Vevader::configureHosts(const Hosts& config, const std::string& location) {
  api::ConfigureHostsRequest request;
  request.set_location(location);
  for (const auto& entry : config.entries) {
    auto* wire = request.add_entries();
    wire->set_ipaddress(entry.ipAddress);
    for (const auto& name : entry.hostnames) wire->add_hostnames(name);
    if (entry.comment) wire->set_comment(*entry.comment);
  }
  if (config.comment) request.set_comment(*config.comment);
  unary(*connection_, &Stub::ConfigureHosts, request);
}

std::vector<ContainerStatistics> Vevader::containerStatistics(
    const std::vector<std::string>& containerIDs, StatCategory categories) {
  api::ContainerStatisticsRequest request;
  for (const auto& id : containerIDs) request.add_container_ids(id);
  const std::pair<StatCategory, api::StatCategory> order[] = {
      {StatCategory::process(), api::STAT_CATEGORY_PROCESS},
      {StatCategory::memory(), api::STAT_CATEGORY_MEMORY},
      {StatCategory::cpu(), api::STAT_CATEGORY_CPU},
      {StatCategory::blockIO(), api::STAT_CATEGORY_BLOCK_IO},
      {StatCategory::network(), api::STAT_CATEGORY_NETWORK},
      {StatCategory::memoryEvents(), api::STAT_CATEGORY_MEMORY_EVENTS},
  };
  for (const auto& [bit, wire] : order) {
    if (categories.contains(bit)) request.add_categories(wire);
  }
  const auto response = unary(*connection_, &Stub::ContainerStatistics, request);

  std::vector<ContainerStatistics> result;
  for (const auto& wire : response.containers()) {
    ContainerStatistics stats;
    stats.id = wire.container_id();
    if (wire.has_process()) stats.process = {wire.process().current(), wire.process().limit()};
    if (wire.has_memory()) {
      const auto& m = wire.memory();
      stats.memory = MemoryStatistics{m.usage_bytes(),
                                      m.limit_bytes(),
                                      m.swap_usage_bytes(),
                                      m.swap_limit_bytes(),
                                      m.cache_bytes(),
                                      m.kernel_stack_bytes(),
                                      m.slab_bytes(),
                                      m.page_faults(),
                                      m.major_page_faults(),
                                      m.inactive_file(),
                                      m.anon(),
                                      m.workingset_refault_anon(),
                                      m.workingset_refault_file(),
                                      m.pgsteal_kswapd(),
                                      m.pgsteal_direct(),
                                      m.pgsteal_khugepaged()};
    }
    if (wire.has_cpu()) {
      const auto& c = wire.cpu();
      stats.cpu =
          CPUStatistics{c.usage_usec(),         c.user_usec(),         c.system_usec(),
                        c.throttling_periods(), c.throttled_periods(), c.throttled_time_usec()};
    }
    if (wire.has_block_io()) {
      BlockIOStatistics blockIO;
      for (const auto& d : wire.block_io().devices()) {
        blockIO.devices.push_back({d.major(), d.minor(), d.read_bytes(), d.write_bytes(),
                                   d.read_operations(), d.write_operations()});
      }
      stats.blockIO = std::move(blockIO);
    }
    for (const auto& n : wire.networks()) {
      stats.networks.push_back({n.interface(), n.receivedpackets(), n.transmittedpackets(),
                                n.receivedbytes(), n.transmittedbytes(), n.receivederrors(),
                                n.transmittederrors()});
    }
    if (wire.has_memory_events()) {
      const auto& e = wire.memory_events();
      stats.memoryEvents = MemoryEventStatistics{e.low(), e.high(),     e.max(),
                                                 e.oom(), e.oom_kill(), e.oom_group_kill()};
    }
    result.push_back(std::move(stats));
  }
  return result;
}

void Vevader::relaySocket(std::uint32_t port, const UnixSocketConfiguration& configuration) {
  api::ProxyVsockRequest request;
  request.set_id(configuration.id());
  request.set_vsock_port(port);
  const bool into = configuration.direction == UnixSocketConfiguration::Direction::into;
  request.set_guestpath(into ? configuration.destination.string() : configuration.source.string());
  if (configuration.permissions) request.set_guestsocketpermissions(*configuration.permissions);
  request.set_action(into ? api::ProxyVsockRequest::INTO : api::ProxyVsockRequest::OUT_OF);
  unary(*connection_, &Stub::ProxyVsock, request);
}

void Vevader::stopSocketRelay(const UnixSocketConfiguration& configuration) {
  api::StopVsockProxyRequest request;
  request.set_id(configuration.id());
  unary(*connection_, &Stub::StopVsockProxy, request);
}

void Vevader::sysctl(const std::map<std::string, std::string>& settings) {
  api::SysctlRequest request;
  for (const auto& [key, value] : settings) (*request.mutable_settings())[key] = value;
  unary(*connection_, &Stub::Sysctl, request);
}

void Vevader::setTime(std::int64_t sec, std::int32_t usec) {
  api::SetTimeRequest request;
  request.set_sec(sec);
  request.set_usec(usec);
  unary(*connection_, &Stub::SetTime, request);
}

void Vevader::setupEmulator(const std::string& binaryPath, const Binfmt::Entry& configuration) {
  api::SetupEmulatorRequest request;
  request.set_binary_path(binaryPath);
  request.set_name(configuration.name);
  request.set_type(configuration.type);
  request.set_offset(configuration.offset);
  request.set_magic(configuration.magic);
  request.set_mask(configuration.mask);
  request.set_flags(configuration.flags);
  unary(*connection_, &Stub::SetupEmulator, request);
}

void Vevader::enableRosetta() {
  mount(oci::Mount{"virtiofs", "rosetta", "/run/rosetta", {}, std::nullopt, std::nullopt});
  // The escapes are sent as text: the kernel's binfmt registration decodes them itself.
  setupEmulator(
      "/run/rosetta/rosetta",
      Binfmt::Entry{
          "x86_64", "M", "",
          R"(\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00)",
          R"(\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff)",
          "CF"});
}

Stat Vevader::stat(const std::string& root, const std::string& path) {
  api::StatRequest request;
  request.set_path(path);
  request.set_root(root);
  api::StatResponse response;
  try {
    response = unary(*connection_, &Stub::Stat, request);
  } catch (const RPCError& error) {
    if (error.code() != RPCError::Code::notFound) throw;
    throw BoxhavenError(BoxhavenError::Code::notFound, "stat: path not found '" + path + "'",
                        std::current_exception());
  }
  if (!response.error().empty()) {
    throw BoxhavenError(BoxhavenError::Code::internalError, "stat: " + response.error());
  }
  const auto& s = response.stat();
  return Stat{s.dev(),
              s.ino(),
              s.mode(),
              s.nlink(),
              s.uid(),
              s.gid(),
              s.rdev(),
              s.size(),
              s.blksize(),
              s.blocks(),
              statTime(s.has_atime(), s.atime()),
              statTime(s.has_mtime(), s.mtime()),
              statTime(s.has_ctime(), s.ctime())};
}

void Vevader::copy(CopyDirection direction, const std::string& root, const std::string& path,
                   std::uint32_t vsockPort, std::uint32_t mode, bool createParents, bool isArchive,
                   const std::function<void(const CopyMetadata&)>& onMetadata) {
  api::CopyRequest request;
  request.set_direction(direction == CopyDirection::copyIn ? api::CopyRequest::COPY_IN
                                                           : api::CopyRequest::COPY_OUT);
  request.set_path(path);
  request.set_mode(mode);
  request.set_create_parents(createParents);
  request.set_vsock_port(vsockPort);
  request.set_is_archive(isArchive);
  request.set_root(root);

  CallScope scope(*connection_);
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<api::CopyResponse>> reader =
      scope.stub().Copy(&context, request);
  // Leaving early (an error report, or onMetadata throwing) must not leave the stream open.
  bool finished = false;
  struct Abandon {
    grpc::ClientContext& context;
    grpc::ClientReader<api::CopyResponse>& reader;
    bool& finished;
    ~Abandon() {
      if (!finished) {
        context.TryCancel();
        (void)reader.Finish();
      }
    }
  } abandon{context, *reader, finished};

  api::CopyResponse message;
  while (reader->Read(&message)) {
    if (!message.error().empty()) {
      throw BoxhavenError(BoxhavenError::Code::internalError, "copy: " + message.error());
    }
    switch (static_cast<int>(message.status())) {
      case api::CopyResponse::METADATA:
        if (onMetadata) onMetadata(CopyMetadata{message.is_archive(), message.total_size()});
        break;
      case api::CopyResponse::COMPLETE:
        break;
      default:
        throw BoxhavenError(BoxhavenError::Code::internalError,
                            "copy: unrecognized response status " +
                                std::to_string(static_cast<int>(message.status())));
    }
  }
  finished = true;
  const grpc::Status status = reader->Finish();
  if (!status.ok()) throwStatus(status);
}

}  // namespace boxhaven
