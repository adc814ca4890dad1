// Shared set-up of the machine tests: a test init filesystem carrying the test agent, a kernel
// file, and a backend on a short run root of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "Boxhaven/Machines/LocalMachineInstance.h"
#include "TestInitfs.h"

namespace boxhaven::testing {

/// The reason machines cannot run here, or empty when they can.
std::string machineSkipReason();

/// A backend on a run root of its own, with the test init filesystem and a dummy kernel file.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<LocalMachineBackend> makeBackend(std::vector<std::string> initArgs = {});
  std::shared_ptr<LocalMachineInstance> create(VMConfiguration configuration,
                                               LocalMachineBackend* backend = nullptr);
  /// Asks the running machine's agent to probe ("test.<command>:<args>") and returns its answer.
  static std::string probe(VirtualMachineInstance& machine, const std::string& command);

  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<LocalMachineBackend> backend_;
};

}  // namespace boxhaven::testing
