// How the agent fails: BoxhavenError for requests it refuses, std::system_error for system calls,
// both turned into one gRPC status per call.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <string>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::vevader {

/// Throws std::system_error for `errno` with the text "<call>(<argument>)".
[[noreturn]] void throwSystemError(const std::string& call, const std::string& argument);
/// Same with an explicit error number.
[[noreturn]] void throwSystemError(int error, const std::string& call, const std::string& argument);

/// Throws BoxhavenError `code` with `message`.
[[noreturn]] void fail(BoxhavenError::Code code, const std::string& message);

/// The gRPC status for a thrown error: a BoxhavenError maps by code (invalidArgument →
/// INVALID_ARGUMENT, notFound → NOT_FOUND, exists → ALREADY_EXISTS, unsupported → UNIMPLEMENTED,
/// invalidState → FAILED_PRECONDITION, interrupted → UNAVAILABLE), a system error by errno (ENOENT
/// → NOT_FOUND, EEXIST → ALREADY_EXISTS, EINVAL → INVALID_ARGUMENT, EPERM/EACCES →
/// PERMISSION_DENIED, ECONNREFUSED → UNAVAILABLE); everything else is INTERNAL.
grpc::Status statusFor(const std::exception_ptr& error);

/// Runs `body` and answers OK, or the status of what it threw.
template <class Body>
grpc::Status guarded(Body&& body) {
  try {
    body();
    return grpc::Status::OK;
  } catch (...) {
    return statusFor(std::current_exception());
  }
}

}  // namespace boxhaven::vevader
