// The failure of a remote call to the guest agent, as its gRPC status reported it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace boxhaven {

/// Thrown by the agent client when a call ends with a status other than OK. The agent's own code
/// and message are kept unchanged so that callers can wrap them in their own context.
class RPCError : public std::exception {
 public:
  /// The gRPC status codes, with their numbers.
  enum class Code : std::uint8_t {
    ok = 0,
    cancelled = 1,
    unknown = 2,
    invalidArgument = 3,
    deadlineExceeded = 4,
    notFound = 5,
    alreadyExists = 6,
    permissionDenied = 7,
    resourceExhausted = 8,
    failedPrecondition = 9,
    aborted = 10,
    outOfRange = 11,
    unimplemented = 12,
    internalError = 13,
    unavailable = 14,
    dataLoss = 15,
    unauthenticated = 16,
  };

  RPCError(Code code, std::string message);

  Code code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  /// `<code name>: <message>`, for example `unavailable: Socket closed`.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string message_;
  std::string description_;
};

/// The code's name in lower camel case ("deadlineExceeded"), or "code <n>" for a number that is not
/// a gRPC status code.
std::string codeName(RPCError::Code code);

}  // namespace boxhaven
