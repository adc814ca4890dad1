// The runtime's error value: a code, a message naming the offending value, and an optional cause.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace boxhaven {

/// Thrown by every runtime module. Printed form (`what()`/`description()`):
///   code ": " '"' message '"'  [ " (cause: " '"' cause's printed form '"' ")" ]
class BoxhavenError : public std::exception {
 public:
  /// The kind of failure; ordinals are fixed.
  enum class Code : std::uint8_t {
    unknown = 0,
    invalidArgument = 1,
    internalError = 2,
    exists = 3,
    notFound = 4,
    cancelled = 5,
    invalidState = 6,
    empty = 7,
    timeout = 8,
    unsupported = 9,
    interrupted = 10,
  };

  BoxhavenError(Code code, std::string message, std::exception_ptr cause = nullptr);

  Code code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  /// The wrapped error, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  bool isCode(Code code) const noexcept { return code_ == code; }

  /// The printed form, as described above.
  const std::string& description() const noexcept { return description_; }
  /// The user-facing form: the message alone, plus the cause clause when there is one.
  std::string errorDescription() const;
  const char* what() const noexcept override { return description_.c_str(); }

  /// Equal when code and message are equal; the cause is not compared.
  friend bool operator==(const BoxhavenError& a, const BoxhavenError& b) noexcept {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Code code_;
  std::string message_;
  std::exception_ptr cause_;
  std::string causeText_;  // printed form of cause_, empty when there is none
  std::string description_;
};

/// The code's case name exactly ("notFound", "invalidState", ...).
std::string_view codeName(BoxhavenError::Code code) noexcept;

/// The printed form of any thrown value: what() for std::exception (which is the printed form of
/// BoxhavenError and of the front end's errors), "unknown error" for anything else.
std::string describeError(const std::exception_ptr& error);

/// The printed form of the exception being handled; call only inside a catch block.
std::string describeCurrentError();

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::BoxhavenError> {
  std::size_t operator()(const boxhaven::BoxhavenError& e) const noexcept {
    std::size_t h = std::hash<int>{}(static_cast<int>(e.code()));
    return h ^ (std::hash<std::string>{}(e.message()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
