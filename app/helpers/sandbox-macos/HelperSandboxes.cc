// "create" and "destroy", and the per-sandbox teardown that stopAll() shares.
#include <sys/stat.h>

#include <climits>
#include <system_error>

#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/HelperError.h"
#include "app/helpers/sandbox-macos/NotAvailable.h"

namespace corvex {

namespace {
// The id names a folder under root/"sessions" and root/"images"/"containers".
bool usableAsFolderName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos && id.size() <= NAME_MAX;
}
}  // namespace

JSON::Object Helper::opCreate(Request& request) {
  const std::string id = requireString(request.body, "sandbox");
  const std::string image = requireString(request.body, "image");
  if (!usableAsFolderName(id)) throw HelperError("sandbox id " + id + " is not a folder name");

  // The id is reserved for the whole create, so overlapping creates of one id cannot both run.
  {
    std::lock_guard guard(lock_);
    if (sandboxes_.contains(id) || creating_.contains(id)) {
      throw HelperError("sandbox " + id + " already exists");
    }
    creating_.insert(id);
  }
  struct Reservation {
    Helper& helper;
    const std::string& id;
    ~Reservation() {
      std::lock_guard guard(helper.lock_);
      helper.creating_.erase(id);
    }
  } reservation{*this, id};

  struct stat info {};
  if (::stat(cachedRootfsPath(image).c_str(), &info) != 0) {
    throw HelperError("image " + image + " is not cached; send pull first");
  }
  // Building and booting the machine needs the container manager.
  throw notAvailable("create");
}

JSON::Object Helper::opDestroy(Request& request) {
  const std::string id = requireString(request.body, "sandbox");
  std::shared_ptr<boxhaven::LinuxContainer> container;
  {
    std::lock_guard guard(lock_);
    auto it = sandboxes_.find(id);
    if (it == sandboxes_.end()) return {};
    container = std::move(it->second);
    sandboxes_.erase(it);
  }
  request.ticket.release();
  teardownSandbox(id, std::move(container));
  return {};
}

void Helper::teardownSandbox(const std::string& id,
                             std::shared_ptr<boxhaven::LinuxContainer> /*container*/) {
  // Only ids that create admitted reach here, so the session folder is a plain child of
  // root/"sessions". Stopping the container and deleting it from the manager come with the
  // runtime; no sandbox can be running without it.
  std::error_code ignored;
  std::filesystem::remove_all(root_ / "sessions" / id, ignored);
}

}  // namespace corvex
