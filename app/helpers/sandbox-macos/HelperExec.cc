// "exec" and "kill".
#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/HelperError.h"
#include "app/helpers/sandbox-macos/NotAvailable.h"

namespace corvex {

JSON::Object Helper::opExec(Request& request) {
  const std::string sandbox = requireString(request.body, "sandbox");
  {
    std::lock_guard guard(lock_);
    if (!sandboxes_.contains(sandbox)) throw HelperError("no sandbox " + sandbox);
  }
  const auto argv = stringArray(request.body.find("argv"));
  if (!argv || argv->empty()) throw HelperError("exec needs argv");
  {
    // A second exec under the id of a running one would take over its entry in the exec table.
    std::lock_guard guard(lock_);
    if (execs_.contains(request.id) || startingExecs_.contains(request.id)) {
      throw HelperError("exec " + std::to_string(request.id) + " is already running");
    }
  }
  throw notAvailable("exec");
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
  throw notAvailable("kill");
}

}  // namespace corvex
