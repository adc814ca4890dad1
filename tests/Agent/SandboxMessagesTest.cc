// The generated messages against the wire rules the agent relies on.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "BoxhavenProto/SandboxContext.grpc.pb.h"
#include "tests/Agent/WireReader.h"

namespace api = com::vurad::boxhaven::sandbox::v3;
using boxhaven::testing::WireMessage;

namespace {

TEST(SandboxMessages, OptionalPortsHaveExplicitPresence) {
  api::CreateProcessRequest request;
  request.set_id("p1");
  request.set_stdout(0);
  const WireMessage wire(request.SerializeAsString());
  EXPECT_FALSE(wire.has(3)) << "unset stdin must not be written";
  ASSERT_TRUE(wire.has(4)) << "stdout set to 0 must be written";
  EXPECT_EQ(wire.field(4).wireType, 0);
  EXPECT_EQ(wire.varint(4), 0u);
  EXPECT_FALSE(wire.has(2)) << "absent containerID";

  api::CreateProcessRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(request.SerializeAsString()));
  EXPECT_FALSE(decoded.has_stdin());
  EXPECT_TRUE(decoded.has_stdout());
}

TEST(SandboxMessages, KillRequestSkipsFieldTwo) {
  api::KillRequest request;
  request.set_pid(7);
  request.set_signal(9);
  const WireMessage wire(request.SerializeAsString());
  EXPECT_EQ(wire.numbers(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(wire.varint(1), 7u);
  EXPECT_EQ(wire.varint(3), 9u);
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x07\x18\x09", 4));
}

TEST(SandboxMessages, UnknownCopyStatusDecodesToItsNumber) {
  // status = 5 (field 1, varint), error = "" omitted.
  api::CopyResponse response;
  ASSERT_TRUE(response.ParseFromString(std::string("\x08\x05", 2)));
  EXPECT_EQ(static_cast<int>(response.status()), 5);
  EXPECT_FALSE(api::CopyResponse::Status_IsValid(response.status()));
}

TEST(SandboxMessages, CategoriesArePacked) {
  api::ContainerStatisticsRequest request;
  request.add_categories(api::STAT_CATEGORY_PROCESS);
  request.add_categories(api::STAT_CATEGORY_MEMORY);
  const WireMessage wire(request.SerializeAsString());
  ASSERT_EQ(wire.count(2), 1u);
  EXPECT_EQ(wire.field(2).wireType, 2);
  EXPECT_EQ(WireMessage::packed(wire.string(2)), (std::vector<std::uint64_t>{1, 2}));
}

TEST(SandboxMessages, UnknownFieldsSurviveReencoding) {
  api::GetenvResponse known;
  known.set_value("x");
  // Field 9 (varint 42) and field 10 (bytes "zz") are unknown to this version.
  const std::string original = known.SerializeAsString() + std::string("\x48\x2a\x52\x02zz", 6);
  api::GetenvResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(original));
  EXPECT_EQ(decoded.value(), "x");
  EXPECT_EQ(decoded.SerializeAsString(), original);
}

TEST(SandboxMessages, NamesAndJSONKeys) {
  EXPECT_EQ(api::WriteFileRequest::WriteFileFlags::descriptor()->full_name(),
            "com.vurad.boxhaven.sandbox.v3.WriteFileRequest.WriteFileFlags");
  api::ProxyVsockRequest request;
  request.set_id("r");
  request.set_vsock_port(5);
  request.set_guestpath("/run/x.sock");
  request.set_guestsocketpermissions(0600);
  request.set_action(api::ProxyVsockRequest::OUT_OF);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
  EXPECT_EQ(json,
            R"({"id":"r","vsockPort":5,"guestPath":"/run/x.sock","guestSocketPermissions":384,)"
            R"("action":"OUT_OF"})");
}

TEST(SandboxMessages, ServiceMethodsInDeclarationOrder) {
  const auto* service = api::SandboxContext::service_full_name();
  EXPECT_STREQ(service, "com.vurad.boxhaven.sandbox.v3.SandboxContext");
  const auto* descriptor =
      api::StatRequest::descriptor()->file()->FindServiceByName("SandboxContext");
  ASSERT_NE(descriptor, nullptr);
  const std::vector<std::string> want{"Mount",
                                      "Umount",
                                      "Setenv",
                                      "Getenv",
                                      "Mkdir",
                                      "Sysctl",
                                      "SetTime",
                                      "SetupEmulator",
                                      "WriteFile",
                                      "Copy",
                                      "Stat",
                                      "FilesystemOperation",
                                      "CreateProcess",
                                      "DeleteProcess",
                                      "StartProcess",
                                      "KillProcess",
                                      "WaitProcess",
                                      "ResizeProcess",
                                      "CloseProcessStdin",
                                      "ContainerStatistics",
                                      "ProxyVsock",
                                      "StopVsockProxy",
                                      "IpLinkSet",
                                      "IpAddrAdd",
                                      "IpRouteAddLink",
                                      "IpRouteAddDefault",
                                      "ConfigureDns",
                                      "ConfigureHosts",
                                      "Sync",
                                      "Kill"};
  ASSERT_EQ(descriptor->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < descriptor->method_count(); ++i) {
    const auto* method = descriptor->method(i);
    EXPECT_EQ(method->name(), want[i]);
    EXPECT_FALSE(method->client_streaming()) << method->name();
    EXPECT_EQ(method->server_streaming(), method->name() == "Copy") << method->name();
  }
}

}  // namespace
