#include "app/helpers/sandbox-macos/Helper.h"

#include "Boxhaven/Containers/ContainerManager.h"

#include <unistd.h>

#include "BoxhavenError/BoxhavenError.h"
#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/HelperError.h"
#include "app/helpers/sandbox-macos/KernelDownload.h"
#include "app/helpers/sandbox-macos/SafeName.h"

namespace corvex {

RequestTicket& RequestTicket::operator=(RequestTicket&& other) noexcept {
  if (this != &other) {
    release();
    helper_ = std::exchange(other.helper_, nullptr);
  }
  return *this;
}

void RequestTicket::release() noexcept {
  if (Helper* helper = std::exchange(helper_, nullptr)) helper->settleOne();
}

// Tried in this order; the op string must match exactly.
const Helper::OperationEntry Helper::kOperations[] = {
    {"probe", &Helper::opProbe, false, Scheduling::atOnce},
    {"ensure_kernel", &Helper::opEnsureKernel, false, Scheduling::onThread},
    {"pull", &Helper::opPull, false, Scheduling::onThread},
    {"image_cached", &Helper::opImageCached, false, Scheduling::atOnce},
    {"create", &Helper::opCreate, false, Scheduling::onThread},
    {"exec", &Helper::opExec, false, Scheduling::onThread},
    {"kill", &Helper::opKill, false, Scheduling::ownThread},
    {"destroy", &Helper::opDestroy, false, Scheduling::onThread},
    {"shutdown", &Helper::opShutdown, true, Scheduling::ownThread},
};

Helper::Helper(std::filesystem::path root, std::filesystem::path kernelPath,
               std::string initfsReference, Output& out, ExitFunction exitProcess,
               Settings settings)
    : root_(std::move(root)),
      kernelPath_(std::move(kernelPath)),
      initfsReference_(std::move(initfsReference)),
      out_(out),
      exitProcess_(exitProcess ? std::move(exitProcess)
                               : [](int status) {
                                   removeKernelDownloadsInProgress();
                                   ::_exit(status);
                                 }),
      settings_(std::move(settings)) {}

Helper::Scheduling Helper::schedulingOf(const JSON& value) {
  // Whatever the dispatcher refuses (no object, no id, no known op) is answered at once.
  const JSON* idValue = value.find("id");
  const JSON* op = value.find("op");
  if (!value.objectValue() || !idValue || !idValue->numberValue() || !op || !op->stringValue()) {
    return Scheduling::atOnce;
  }
  for (const OperationEntry& candidate : kOperations) {
    if (*op->stringValue() == candidate.name) return candidate.scheduling;
  }
  return Scheduling::atOnce;
}

RequestTicket Helper::admit() {
  std::lock_guard guard(admittedLock_);
  ++unsettled_;
  return RequestTicket(this);
}

void Helper::settleOne() noexcept {
  std::lock_guard guard(admittedLock_);
  if (--unsettled_ == 0) admittedIdle_.notify_all();
}

void Helper::waitForAdmitted() {
  std::unique_lock guard(admittedLock_);
  admittedIdle_.wait(guard, [&] { return unsettled_ == 0; });
}

void Helper::handle(const JSON& value, RequestTicket ticket, Output::Delivery delivery) {
  try {
    const JSON::Object* object = value.objectValue();
    const JSON* idValue = value.find("id");
    std::optional<std::int64_t> id;
    if (object && !object->empty() && idValue && idValue->numberValue()) {
      id = truncateToInt64(*idValue->numberValue());
    }
    if (!id) {
      // Also ids that are not finite or do not fit 64 bits: there is no id to answer under.
      out_.failWithoutId("request without id", delivery);
      return;
    }
    dispatch(*id, value, ticket, delivery);
  } catch (...) {
    // Only running out of memory while writing a line gets here; the request's thread must not
    // take the process down with it.
  }
}

void Helper::dispatch(std::int64_t id, const JSON& body, RequestTicket& ticket,
                      Output::Delivery delivery) {
  const JSON* op = body.find("op");
  if (!op || !op->stringValue()) {
    out_.fail(id, "request without op", delivery);
    return;
  }
  const OperationEntry* entry = nullptr;
  for (const OperationEntry& candidate : kOperations) {
    if (*op->stringValue() == candidate.name) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) {
    out_.fail(id, "unknown op " + *op->stringValue(), delivery);
    return;
  }
  Request request{id, body, ticket};
  JSON::Object result;
  try {
    result = (this->*entry->run)(request);
  } catch (...) {
    out_.fail(id, boxhaven::describeCurrentError(), delivery);
    return;
  }
  out_.reply(id, std::move(result), delivery);
  if (entry->exitsAfterReply) {
    // The reply goes out first unless the reader has stopped taking lines.
    out_.close(kExitStallLimit);
    out_.drain();
    exitProcess_(0);
  }
}

void Helper::stopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (const auto& entry : sandboxes_) ids.push_back(entry.first);
  }
  for (const std::string& id : ids) {
    std::shared_ptr<boxhaven::LinuxContainer> container;
    {
      std::lock_guard guard(lock_);
      auto it = sandboxes_.find(id);
      if (it == sandboxes_.end()) continue;  // another request removed it meanwhile
      container = std::move(it->second);
      sandboxes_.erase(it);
    }
    teardownSandbox(id, std::move(container));
  }
  // The manager goes with the last sandbox: its network takes its bridge, rules and relay away,
  // and its machine backend its init filesystem device. A create still running keeps its own
  // reference until it ends.
  std::shared_ptr<boxhaven::ContainerManager> manager;
  {
    std::lock_guard guard(lock_);
    manager = std::move(manager_);
  }
  manager.reset();
}

JSON::Object Helper::opShutdown(Request& request) {
  // Requests admitted before this one get their quick part done first, as at end of input.
  request.ticket.release();
  waitForAdmitted();
  stopAll();
  return {};
}

std::filesystem::path Helper::cachedRootfsPath(const std::string& image) const {
  return root_ / "rootfs" / safeName(image) / "rootfs.ext4";
}

}  // namespace corvex
