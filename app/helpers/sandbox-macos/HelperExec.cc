// "exec" and "kill".
#include "Boxhaven/Containers/LinuxContainer.h"
#include "app/helpers/sandbox-macos/Base64.h"
#include "app/helpers/sandbox-macos/ExecStreams.h"
#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/HelperError.h"

namespace corvex {

JSON::Object Helper::opExec(Request& request) {
  const std::string sandbox = requireString(request.body, "sandbox");
  std::shared_ptr<boxhaven::LinuxContainer> container;
  {
    std::lock_guard guard(lock_);
    auto it = sandboxes_.find(sandbox);
    if (it == sandboxes_.end()) throw HelperError("no sandbox " + sandbox);
    container = it->second;
  }
  const auto argv = stringArray(request.body.find("argv"));
  if (!argv || argv->empty()) throw HelperError("exec needs argv");
  const std::string cwd = optionalString(request.body, "cwd").value_or("/");
  const std::vector<std::string> env = stringArray(request.body.find("env")).value_or(std::vector<std::string>{});
  std::vector<std::uint8_t> input;
  if (auto text = optionalString(request.body, "stdin_b64")) {
    // Text that is not base64 is no error: the process reads no input.
    if (auto bytes = base64Decode(*text)) input.assign(bytes->begin(), bytes->end());
  }
  {
    // A second exec under the id of a running one would take over its entry in the exec table.
    std::lock_guard guard(lock_);
    if (execs_.contains(request.id) || startingExecs_.contains(request.id)) {
      throw HelperError("exec " + std::to_string(request.id) + " is already running");
    }
    startingExecs_.insert(request.id);
  }
  struct Reservation {
    Helper& helper;
    std::int64_t id;
    ~Reservation() {
      std::lock_guard guard(helper.lock_);
      helper.startingExecs_.erase(id);
      helper.execs_.erase(id);
    }
  } reservation{*this, request.id};
  request.ticket.release();

  boxhaven::LinuxProcessConfiguration configuration;
  configuration.arguments = *argv;
  configuration.environmentVariables = env;
  configuration.workingDirectory = cwd;
  configuration.stdin = std::make_shared<BytesReader>(std::move(input));
  configuration.stdout = std::make_shared<StreamWriter>(request.id, "stdout", out_);
  configuration.stderr = std::make_shared<StreamWriter>(request.id, "stderr", out_);
  const std::shared_ptr<boxhaven::LinuxProcess> process =
      container->exec("exec-" + std::to_string(request.id), std::move(configuration));
  {
    std::lock_guard guard(lock_);
    startingExecs_.erase(request.id);
    execs_[request.id] = process;
  }
  // A process that fails to start or to be waited for is deleted too, so that its agent
  // connection and ports do not outlive the request.
  auto deleteQuietly = [&]() noexcept {
    try {
      process->deleteProcess();
    } catch (...) {
    }
  };
  boxhaven::ExitStatus status;
  try {
    process->start();
    status = process->wait();
  } catch (...) {
    deleteQuietly();
    throw;
  }
  deleteQuietly();
  return {{"exit_code", JSON(static_cast<std::int64_t>(status.exitCode))}};
}

JSON::Object Helper::opKill(Request& request) {
  const JSON* target = request.body.find("target");
  if (!target || !target->numberValue()) throw HelperError("kill needs target");
  const std::optional<std::int64_t> id = truncateToInt64(*target->numberValue());
  if (!id) throw HelperError("kill target is out of range");
  std::shared_ptr<boxhaven::LinuxProcess> process;
  {
    std::lock_guard guard(lock_);
    auto it = execs_.find(*id);
    if (it != execs_.end()) process = it->second;
  }
  // Nothing to kill for an exec that is not running (never was, or has ended).
  if (!process) return {};
  request.ticket.release();
  process->kill(boxhaven::Signal::kill);
  return {};
}

}  // namespace corvex
