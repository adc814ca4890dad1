#include "BoxhavenError/BoxhavenError.h"

#include <array>

namespace boxhaven {

namespace {
constexpr std::array<std::string_view, 11> kCodeNames = {
    "unknown",  "invalidArgument", "internalError", "exists",      "notFound",   "cancelled",
    "invalidState", "empty",       "timeout",       "unsupported", "interrupted",
};

std::string causeClause(const std::string& causeText) {
  return " (cause: \"" + causeText + "\")";
}
}  // namespace

BoxhavenError::BoxhavenError(Code code, std::string message, std::exception_ptr cause)
    : code_(code), message_(std::move(message)), cause_(std::move(cause)) {
  description_.append(codeName(code_)).append(": \"").append(message_).append("\"");
  if (cause_) {
    causeText_ = describeError(cause_);
    description_ += causeClause(causeText_);
  }
}

std::string BoxhavenError::errorDescription() const {
  if (!cause_) return message_;
  return message_ + causeClause(causeText_);
}

std::string_view codeName(BoxhavenError::Code code) noexcept {
  auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : kCodeNames[0];
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string describeCurrentError() { return describeError(std::current_exception()); }

}  // namespace boxhaven
