#include "guest/vevader/Errors.h"

#include <cerrno>
#include <system_error>

namespace boxhaven::vevader {

void throwSystemError(const std::string& call, const std::string& argument) {
  throwSystemError(errno, call, argument);
}

void throwSystemError(int error, const std::string& call, const std::string& argument) {
  throw std::system_error(error, std::system_category(), call + "(" + argument + ")");
}

void fail(BoxhavenError::Code code, const std::string& message) {
  throw BoxhavenError(code, message);
}

grpc::Status statusFor(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BoxhavenError& e) {
    using C = BoxhavenError::Code;
    grpc::StatusCode code = grpc::StatusCode::INTERNAL;
    switch (e.code()) {
      case C::invalidArgument: code = grpc::StatusCode::INVALID_ARGUMENT; break;
      case C::notFound: code = grpc::StatusCode::NOT_FOUND; break;
      case C::exists: code = grpc::StatusCode::ALREADY_EXISTS; break;
      case C::unsupported: code = grpc::StatusCode::UNIMPLEMENTED; break;
      case C::invalidState: code = grpc::StatusCode::FAILED_PRECONDITION; break;
      case C::interrupted: code = grpc::StatusCode::UNAVAILABLE; break;
      case C::timeout: code = grpc::StatusCode::DEADLINE_EXCEEDED; break;
      case C::cancelled: code = grpc::StatusCode::CANCELLED; break;
      default: break;
    }
    return grpc::Status(code, e.errorDescription());
  } catch (const std::system_error& e) {
    grpc::StatusCode code = grpc::StatusCode::INTERNAL;
    if (e.code().category() == std::system_category()) {
      switch (e.code().value()) {
        case ENOENT: code = grpc::StatusCode::NOT_FOUND; break;
        case EEXIST: code = grpc::StatusCode::ALREADY_EXISTS; break;
        case EINVAL: code = grpc::StatusCode::INVALID_ARGUMENT; break;
        case EPERM:
        case EACCES: code = grpc::StatusCode::PERMISSION_DENIED; break;
        case ECONNREFUSED: code = grpc::StatusCode::UNAVAILABLE; break;
        default: break;
      }
    }
    return grpc::Status(code, e.what());
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "unknown error");
  }
}

}  // namespace boxhaven::vevader
