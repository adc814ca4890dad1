// The compiled service descriptor held against the wire contract, message by message: a field
// numbered, typed or labelled differently on either side would otherwise pass every test that
// encodes and decodes with the same generated classes.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BoxhavenProto/SandboxContext.grpc.pb.h"

namespace {

namespace api = com::vurad::boxhaven::sandbox::v3;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr const char* kPackage = "com.vurad.boxhaven.sandbox.v3";

// "<number> <name> <type> [optional|repeated|oneof:<name>]" per field; message and enum types by
// their name inside the package.
const std::map<std::string, std::vector<std::string>> kMessages = {
    {"Stdio", {"1 stdinPort int32 optional", "2 stdoutPort int32 optional", "3 stderrPort int32 optional"}},
    {"SetupEmulatorRequest", {"1 binary_path string", "2 name string", "3 type string", "4 offset string",
                              "5 magic string", "6 mask string", "7 flags string"}},
    {"SetupEmulatorResponse", {}},
    {"SetTimeRequest", {"1 sec int64", "2 usec int32"}},
    {"SetTimeResponse", {}},
    {"SysctlRequest", {"1 settings map"}},
    {"SysctlResponse", {}},
    {"ProxyVsockRequest", {"1 id string", "2 vsock_port uint32", "3 guestPath string",
                           "4 guestSocketPermissions uint32 optional", "5 action ProxyVsockRequest.Action"}},
    {"ProxyVsockResponse", {}},
    {"StopVsockProxyRequest", {"1 id string"}},
    {"StopVsockProxyResponse", {}},
    {"MountRequest", {"1 type string", "2 source string", "3 destination string", "4 options string repeated"}},
    {"MountResponse", {}},
    {"UmountRequest", {"1 path string", "2 flags int32"}},
    {"UmountResponse", {}},
    {"SetenvRequest", {"1 key string", "2 value string optional"}},
    {"SetenvResponse", {}},
    {"GetenvRequest", {"1 key string"}},
    {"GetenvResponse", {"1 value string optional"}},
    {"CreateProcessRequest", {"1 id string", "2 containerID string optional", "3 stdin uint32 optional",
                              "4 stdout uint32 optional", "5 stderr uint32 optional",
                              "6 ociRuntimePath string optional", "7 configuration bytes",
                              "8 options bytes optional"}},
    {"CreateProcessResponse", {}},
    {"WaitProcessRequest", {"1 id string", "2 containerID string optional"}},
    {"WaitProcessResponse", {"1 exitCode int32", "2 exited_at google.protobuf.Timestamp"}},
    {"ResizeProcessRequest", {"1 id string", "2 containerID string optional", "3 rows uint32", "4 columns uint32"}},
    {"ResizeProcessResponse", {}},
    {"DeleteProcessRequest", {"1 id string", "2 containerID string optional"}},
    {"DeleteProcessResponse", {}},
    {"StartProcessRequest", {"1 id string", "2 containerID string optional"}},
    {"StartProcessResponse", {"1 pid int32"}},
    {"KillProcessRequest", {"1 id string", "2 containerID string optional", "3 signal int32"}},
    {"KillProcessResponse", {"1 result int32"}},
    {"CloseProcessStdinRequest", {"1 id string", "2 containerID string optional"}},
    {"CloseProcessStdinResponse", {}},
    {"MkdirRequest", {"1 path string", "2 all bool", "3 perms uint32"}},
    {"MkdirResponse", {}},
    {"WriteFileRequest", {"1 path string", "2 data bytes", "3 mode uint32", "4 flags WriteFileRequest.WriteFileFlags"}},
    {"WriteFileRequest.WriteFileFlags", {"1 create_parent_dirs bool", "2 append bool", "3 create_if_missing bool"}},
    {"WriteFileResponse", {}},
    {"CopyRequest", {"1 direction CopyRequest.Direction", "2 path string", "3 mode uint32", "4 create_parents bool",
                     "5 vsock_port uint32", "6 is_archive bool", "7 root string"}},
    {"CopyResponse", {"1 status CopyResponse.Status", "2 is_archive bool", "3 total_size uint64", "4 error string"}},
    {"StatRequest", {"1 path string", "2 root string"}},
    {"Stat", {"1 dev uint64", "2 ino uint64", "3 mode uint32", "4 nlink uint64", "5 uid uint32", "6 gid uint32",
              "7 rdev uint64", "8 size int64", "9 blksize int64", "10 blocks int64",
              "11 atime google.protobuf.Timestamp", "12 mtime google.protobuf.Timestamp",
              "13 ctime google.protobuf.Timestamp"}},
    {"StatResponse", {"1 stat Stat", "2 error string"}},
    {"FiFreezeParams", {}},
    {"FiThawParams", {}},
    {"FiTrimParams", {"1 one_shot FiTrimParams.OneShot oneof:schedule"}},
    {"FiTrimParams.OneShot", {}},
    {"FiTrimResult", {"1 trimmed_bytes uint64"}},
    {"FilesystemOperationRequest", {"1 path string", "2 trim FiTrimParams oneof:operation",
                                    "3 freeze FiFreezeParams oneof:operation", "4 thaw FiThawParams oneof:operation",
                                    "5 containerID string optional"}},
    {"FilesystemOperationResponse", {"1 trim FiTrimResult oneof:result"}},
    {"IpLinkSetRequest", {"1 interface string", "2 up bool", "3 mtu uint32 optional"}},
    {"IpLinkSetResponse", {}},
    {"IpAddrAddRequest", {"1 interface string", "2 ipv4Address string", "3 ipv6Address string optional"}},
    {"IpAddrAddResponse", {}},
    {"IpRouteAddLinkRequest", {"1 interface string", "2 dstIpv4Addr string", "3 srcIpv4Addr string",
                               "4 dstIpv6Addr string optional", "5 srcIpv6Addr string optional"}},
    {"IpRouteAddLinkResponse", {}},
    {"IpRouteAddDefaultRequest", {"1 interface string", "2 ipv4Gateway string", "3 ipv6Gateway string optional"}},
    {"IpRouteAddDefaultResponse", {}},
    {"ConfigureDnsRequest", {"1 location string", "2 nameservers string repeated", "3 domain string optional",
                             "4 searchDomains string repeated", "5 options string repeated"}},
    {"ConfigureDnsResponse", {}},
    {"ConfigureHostsRequest", {"1 location string", "2 entries ConfigureHostsRequest.HostsEntry repeated",
                               "3 comment string optional"}},
    {"ConfigureHostsRequest.HostsEntry", {"1 ipAddress string", "2 hostnames string repeated", "3 comment string optional"}},
    {"ConfigureHostsResponse", {}},
    {"SyncRequest", {}},
    {"SyncResponse", {}},
    {"KillRequest", {"1 pid int32", "3 signal int32"}},
    {"KillResponse", {"1 result int32"}},
    {"ContainerStatisticsRequest", {"1 container_ids string repeated", "2 categories StatCategory repeated"}},
    {"ContainerStatisticsResponse", {"1 containers ContainerStats repeated"}},
    {"ContainerStats", {"1 container_id string", "2 process ProcessStats", "3 memory MemoryStats", "4 cpu CPUStats",
                        "5 block_io BlockIOStats", "6 networks NetworkStats repeated",
                        "7 memory_events MemoryEventStats"}},
    {"ProcessStats", {"1 current uint64", "2 limit uint64"}},
    {"MemoryStats", {"1 usage_bytes uint64", "2 limit_bytes uint64", "3 swap_usage_bytes uint64",
                     "4 swap_limit_bytes uint64", "5 cache_bytes uint64", "6 kernel_stack_bytes uint64",
                     "7 slab_bytes uint64", "8 page_faults uint64", "9 major_page_faults uint64",
                     "10 inactive_file uint64", "11 anon uint64", "12 workingset_refault_anon uint64",
                     "13 workingset_refault_file uint64", "14 pgsteal_kswapd uint64", "15 pgsteal_direct uint64",
                     "16 pgsteal_khugepaged uint64"}},
    {"CPUStats", {"1 usage_usec uint64", "2 user_usec uint64", "3 system_usec uint64", "4 throttling_periods uint64",
                  "5 throttled_periods uint64", "6 throttled_time_usec uint64"}},
    {"BlockIOStats", {"1 devices BlockIOEntry repeated"}},
    {"BlockIOEntry", {"1 major uint64", "2 minor uint64", "3 read_bytes uint64", "4 write_bytes uint64",
                      "5 read_operations uint64", "6 write_operations uint64"}},
    {"NetworkStats", {"1 interface string", "2 receivedPackets uint64", "3 transmittedPackets uint64",
                      "4 receivedBytes uint64", "5 transmittedBytes uint64", "6 receivedErrors uint64",
                      "7 transmittedErrors uint64"}},
    {"MemoryEventStats", {"1 low uint64", "2 high uint64", "3 max uint64", "4 oom uint64", "5 oom_kill uint64",
                          "6 oom_group_kill uint64"}},
};

const std::map<std::string, std::vector<std::string>> kEnums = {
    {"StatCategory", {"0 STAT_CATEGORY_UNSPECIFIED", "1 STAT_CATEGORY_PROCESS", "2 STAT_CATEGORY_MEMORY",
                      "3 STAT_CATEGORY_CPU", "4 STAT_CATEGORY_BLOCK_IO", "5 STAT_CATEGORY_NETWORK",
                      "6 STAT_CATEGORY_MEMORY_EVENTS"}},
    {"ProxyVsockRequest.Action", {"0 INTO", "1 OUT_OF"}},
    {"CopyRequest.Direction", {"0 COPY_IN", "1 COPY_OUT"}},
    {"CopyResponse.Status", {"0 METADATA", "1 COMPLETE"}},
};

// Method, request, response, "stream" when the response is a server stream; in declaration order.
const std::vector<std::string> kMethods = {
    "Mount MountRequest MountResponse", "Umount UmountRequest UmountResponse",
    "Setenv SetenvRequest SetenvResponse", "Getenv GetenvRequest GetenvResponse",
    "Mkdir MkdirRequest MkdirResponse", "Sysctl SysctlRequest SysctlResponse",
    "SetTime SetTimeRequest SetTimeResponse", "SetupEmulator SetupEmulatorRequest SetupEmulatorResponse",
    "WriteFile WriteFileRequest WriteFileResponse", "Copy CopyRequest CopyResponse stream",
    "Stat StatRequest StatResponse",
    "FilesystemOperation FilesystemOperationRequest FilesystemOperationResponse",
    "CreateProcess CreateProcessRequest CreateProcessResponse",
    "DeleteProcess DeleteProcessRequest DeleteProcessResponse",
    "StartProcess StartProcessRequest StartProcessResponse",
    "KillProcess KillProcessRequest KillProcessResponse", "WaitProcess WaitProcessRequest WaitProcessResponse",
    "ResizeProcess ResizeProcessRequest ResizeProcessResponse",
    "CloseProcessStdin CloseProcessStdinRequest CloseProcessStdinResponse",
    "ContainerStatistics ContainerStatisticsRequest ContainerStatisticsResponse",
    "ProxyVsock ProxyVsockRequest ProxyVsockResponse",
    "StopVsockProxy StopVsockProxyRequest StopVsockProxyResponse",
    "IpLinkSet IpLinkSetRequest IpLinkSetResponse", "IpAddrAdd IpAddrAddRequest IpAddrAddResponse",
    "IpRouteAddLink IpRouteAddLinkRequest IpRouteAddLinkResponse",
    "IpRouteAddDefault IpRouteAddDefaultRequest IpRouteAddDefaultResponse",
    "ConfigureDns ConfigureDnsRequest ConfigureDnsResponse",
    "ConfigureHosts ConfigureHostsRequest ConfigureHostsResponse", "Sync SyncRequest SyncResponse",
    "Kill KillRequest KillResponse",
};

std::string localName(const std::string& fullName) {
  const std::string prefix = std::string(kPackage) + ".";
  return fullName.rfind(prefix, 0) == 0 ? fullName.substr(prefix.size()) : fullName;
}

std::string describe(const FieldDescriptor& f) {
  std::ostringstream out;
  out << f.number() << " " << f.name() << " ";
  if (f.is_map()) {
    const auto* entry = f.message_type();
    EXPECT_EQ(entry->field(0)->type(), FieldDescriptor::TYPE_STRING) << f.full_name();
    EXPECT_EQ(entry->field(1)->type(), FieldDescriptor::TYPE_STRING) << f.full_name();
    out << "map";
    return out.str();
  }
  if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
    out << localName(f.message_type()->full_name());
  } else if (f.type() == FieldDescriptor::TYPE_ENUM) {
    out << localName(f.enum_type()->full_name());
  } else {
    out << f.type_name();
  }
  if (f.has_optional_keyword()) {
    out << " optional";
  } else if (f.is_repeated()) {
    out << " repeated";
  } else if (const auto* oneof = f.real_containing_oneof()) {
    out << " oneof:" << oneof->name();
  }
  return out.str();
}

void collect(const Descriptor& message, std::map<std::string, const Descriptor*>& all) {
  if (message.options().map_entry()) return;
  all[localName(message.full_name())] = &message;
  for (int i = 0; i < message.nested_type_count(); ++i) collect(*message.nested_type(i), all);
}

TEST(DescriptorContract, EveryMessageFieldNumberTypeAndLabel) {
  const auto* file = api::MountRequest::descriptor()->file();
  EXPECT_EQ(file->package(), kPackage);
  std::map<std::string, const Descriptor*> compiled;
  for (int i = 0; i < file->message_type_count(); ++i) collect(*file->message_type(i), compiled);
  for (const auto& [name, fields] : kMessages) {
    SCOPED_TRACE(name);
    auto it = compiled.find(name);
    ASSERT_NE(it, compiled.end()) << "missing message";
    std::vector<std::string> actual;
    for (int i = 0; i < it->second->field_count(); ++i) actual.push_back(describe(*it->second->field(i)));
    EXPECT_EQ(actual, fields);
    EXPECT_EQ(it->second->full_name(), std::string(kPackage) + "." + name);
  }
  for (const auto& [name, descriptor] : compiled) {
    EXPECT_TRUE(kMessages.count(name)) << "message outside the contract: " << name;
  }
  // Field 2 of KillRequest stays unused on the wire.
  EXPECT_EQ(api::KillRequest::descriptor()->FindFieldByNumber(2), nullptr);
}

TEST(DescriptorContract, EveryEnumValue) {
  const auto* file = api::MountRequest::descriptor()->file();
  for (const auto& [name, values] : kEnums) {
    SCOPED_TRACE(name);
    const auto* e = file->pool()->FindEnumTypeByName(std::string(kPackage) + "." + name);
    ASSERT_NE(e, nullptr);
    std::vector<std::string> actual;
    for (int i = 0; i < e->value_count(); ++i) {
      actual.push_back(std::to_string(e->value(i)->number()) + " " + e->value(i)->name());
    }
    EXPECT_EQ(actual, values);
  }
}

TEST(DescriptorContract, EveryMethodPathAndShape) {
  const auto* service = api::MountRequest::descriptor()->file()->FindServiceByName("SandboxContext");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "com.vurad.boxhaven.sandbox.v3.SandboxContext");
  ASSERT_EQ(service->method_count(), static_cast<int>(kMethods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    std::string shape = m->name() + " " + localName(m->input_type()->full_name()) + " " +
                        localName(m->output_type()->full_name()) + (m->server_streaming() ? " stream" : "");
    EXPECT_EQ(shape, kMethods[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(m->client_streaming()) << m->name();
    // The HTTP/2 path a call travels on.
    EXPECT_EQ("/" + service->full_name() + "/" + m->name(),
              "/com.vurad.boxhaven.sandbox.v3.SandboxContext/" + m->name());
  }
}

}  // namespace
