// What an agent that implements only the required operations answers for the optional ones.
#include <gtest/gtest.h>

#include <functional>

#include "Boxhaven/Agent/SocketRelayAgent.h"
#include "Boxhaven/Agent/VirtualMachineAgent.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

class MinimalAgent : public VirtualMachineAgent {
 public:
  void standardSetup() override {}
  void close() override {}
  void filesystemOperation(FilesystemOperation, const std::string&,
                           const std::optional<std::string>&) override {}
  std::string getenv(const std::string&) override { return {}; }
  void setenv(const std::string&, const std::string&) override {}
  void mount(const oci::Mount&) override {}
  void umount(const std::string&, std::int32_t) override {}
  void mkdir(const std::string&, bool, std::uint32_t) override {}
  std::int32_t kill(std::int32_t, std::int32_t) override { return 0; }
  void createProcess(const std::string&, const std::optional<std::string>&,
                     std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                     std::optional<std::uint32_t>, const std::optional<std::string>&,
                     const oci::Spec&, const std::optional<std::string>&) override {}
  std::int32_t startProcess(const std::string&, const std::optional<std::string>&) override {
    return 1;
  }
  void signalProcess(const std::string&, const std::optional<std::string>&, std::int32_t) override {
  }
  void resizeProcess(const std::string&, const std::optional<std::string>&, std::uint32_t,
                     std::uint32_t) override {}
  ExitStatus waitProcess(const std::string&, const std::optional<std::string>&,
                         std::optional<std::int64_t>, std::stop_token) override {
    return {};
  }
  void deleteProcess(const std::string&, const std::optional<std::string>&) override {}
  void up(const std::string&, std::optional<std::uint32_t>) override {}
  void down(const std::string&) override {}
  void addressAdd(const std::string&, const InterfaceAddress&) override {}
  void routeAddLink(const std::string&, const LinkRoute&) override {}
  void routeAddDefault(const std::string&, const DefaultRoute&) override {}
  void configureDNS(const DNS&, const std::string&) override {}
};

TEST(VirtualMachineAgentDefaults, OptionalOperationsAreUnsupported) {
  MinimalAgent agent;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"closeProcessStdin", [&] { agent.closeProcessStdin("p", std::nullopt); }},
      {"configureHosts", [&] { agent.configureHosts(Hosts::defaultHosts(), "/etc/hosts"); }},
      {"writeFile", [&] { agent.writeFile("/x", "data", {}, 0644); }},
      {"containerStatistics", [&] { agent.containerStatistics({"c1"}, StatCategory::all()); }},
      {"sync", [&] { agent.sync(); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const BoxhavenError& e) {
      EXPECT_TRUE(e.isCode(BoxhavenError::Code::unsupported));
      EXPECT_EQ(e.message(), name);
    }
  }
  EXPECT_EQ(dynamic_cast<SocketRelayAgent*>(static_cast<VirtualMachineAgent*>(&agent)), nullptr)
      << "relaying is a separate capability";
}

}  // namespace
}  // namespace boxhaven
