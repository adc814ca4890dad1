// The agent's SandboxContext service: each method changes the machine as its request says, or
// answers a gRPC error status and changes nothing.
#pragma once

#include <mutex>

#include "BoxhavenProto/SandboxContext.grpc.pb.h"
#include "guest/vevader/ProcessManager.h"
#include "guest/vevader/SocketRelays.h"
#include "guest/vevader/Transport.h"

namespace boxhaven::vevader {

namespace api = com::vurad::boxhaven::sandbox::v3;

class SandboxService final : public api::SandboxContext::Service {
 public:
  /// In local mode (hybrid vsock) the machine shares its kernel with the host: Sysctl accepts
  /// only namespaced keys, SetTime changes nothing, and containers take the safe form.
  SandboxService(const Transport& transport, ProcessManager& processes);

  grpc::Status Mount(grpc::ServerContext*, const api::MountRequest*, api::MountResponse*) override;
  grpc::Status Umount(grpc::ServerContext*, const api::UmountRequest*, api::UmountResponse*) override;
  grpc::Status Setenv(grpc::ServerContext*, const api::SetenvRequest*, api::SetenvResponse*) override;
  grpc::Status Getenv(grpc::ServerContext*, const api::GetenvRequest*, api::GetenvResponse*) override;
  grpc::Status Mkdir(grpc::ServerContext*, const api::MkdirRequest*, api::MkdirResponse*) override;
  grpc::Status Sysctl(grpc::ServerContext*, const api::SysctlRequest*, api::SysctlResponse*) override;
  grpc::Status SetTime(grpc::ServerContext*, const api::SetTimeRequest*, api::SetTimeResponse*) override;
  grpc::Status SetupEmulator(grpc::ServerContext*, const api::SetupEmulatorRequest*,
                             api::SetupEmulatorResponse*) override;
  grpc::Status WriteFile(grpc::ServerContext*, const api::WriteFileRequest*,
                         api::WriteFileResponse*) override;
  grpc::Status Copy(grpc::ServerContext*, const api::CopyRequest*,
                    grpc::ServerWriter<api::CopyResponse>*) override;
  grpc::Status Stat(grpc::ServerContext*, const api::StatRequest*, api::StatResponse*) override;
  grpc::Status FilesystemOperation(grpc::ServerContext*, const api::FilesystemOperationRequest*,
                                   api::FilesystemOperationResponse*) override;
  grpc::Status CreateProcess(grpc::ServerContext*, const api::CreateProcessRequest*,
                             api::CreateProcessResponse*) override;
  grpc::Status DeleteProcess(grpc::ServerContext*, const api::DeleteProcessRequest*,
                             api::DeleteProcessResponse*) override;
  grpc::Status StartProcess(grpc::ServerContext*, const api::StartProcessRequest*,
                            api::StartProcessResponse*) override;
  grpc::Status KillProcess(grpc::ServerContext*, const api::KillProcessRequest*,
                           api::KillProcessResponse*) override;
  grpc::Status WaitProcess(grpc::ServerContext*, const api::WaitProcessRequest*,
                           api::WaitProcessResponse*) override;
  grpc::Status ResizeProcess(grpc::ServerContext*, const api::ResizeProcessRequest*,
                             api::ResizeProcessResponse*) override;
  grpc::Status CloseProcessStdin(grpc::ServerContext*, const api::CloseProcessStdinRequest*,
                                 api::CloseProcessStdinResponse*) override;
  grpc::Status ContainerStatistics(grpc::ServerContext*, const api::ContainerStatisticsRequest*,
                                   api::ContainerStatisticsResponse*) override;
  grpc::Status ProxyVsock(grpc::ServerContext*, const api::ProxyVsockRequest*,
                          api::ProxyVsockResponse*) override;
  grpc::Status StopVsockProxy(grpc::ServerContext*, const api::StopVsockProxyRequest*,
                              api::StopVsockProxyResponse*) override;
  grpc::Status IpLinkSet(grpc::ServerContext*, const api::IpLinkSetRequest*,
                         api::IpLinkSetResponse*) override;
  grpc::Status IpAddrAdd(grpc::ServerContext*, const api::IpAddrAddRequest*,
                         api::IpAddrAddResponse*) override;
  grpc::Status IpRouteAddLink(grpc::ServerContext*, const api::IpRouteAddLinkRequest*,
                              api::IpRouteAddLinkResponse*) override;
  grpc::Status IpRouteAddDefault(grpc::ServerContext*, const api::IpRouteAddDefaultRequest*,
                                 api::IpRouteAddDefaultResponse*) override;
  grpc::Status ConfigureDns(grpc::ServerContext*, const api::ConfigureDnsRequest*,
                            api::ConfigureDnsResponse*) override;
  grpc::Status ConfigureHosts(grpc::ServerContext*, const api::ConfigureHostsRequest*,
                              api::ConfigureHostsResponse*) override;
  grpc::Status Sync(grpc::ServerContext*, const api::SyncRequest*, api::SyncResponse*) override;
  grpc::Status Kill(grpc::ServerContext*, const api::KillRequest*, api::KillResponse*) override;

 private:
  const Transport& transport_;
  ProcessManager& processes_;
  SocketRelays socketRelays_;
  std::mutex environmentMutex_;  // serialises setenv and getenv of the agent's environment
};

}  // namespace boxhaven::vevader
