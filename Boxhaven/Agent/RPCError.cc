#include "Boxhaven/Agent/RPCError.h"

namespace boxhaven {

RPCError::RPCError(Code code, std::string message)
    : code_(code), message_(std::move(message)), description_(codeName(code) + ": " + message_) {}

std::string codeName(RPCError::Code code) {
  switch (code) {
    case RPCError::Code::ok:
      return "ok";
    case RPCError::Code::cancelled:
      return "cancelled";
    case RPCError::Code::unknown:
      return "unknown";
    case RPCError::Code::invalidArgument:
      return "invalidArgument";
    case RPCError::Code::deadlineExceeded:
      return "deadlineExceeded";
    case RPCError::Code::notFound:
      return "notFound";
    case RPCError::Code::alreadyExists:
      return "alreadyExists";
    case RPCError::Code::permissionDenied:
      return "permissionDenied";
    case RPCError::Code::resourceExhausted:
      return "resourceExhausted";
    case RPCError::Code::failedPrecondition:
      return "failedPrecondition";
    case RPCError::Code::aborted:
      return "aborted";
    case RPCError::Code::outOfRange:
      return "outOfRange";
    case RPCError::Code::unimplemented:
      return "unimplemented";
    case RPCError::Code::internalError:
      return "internalError";
    case RPCError::Code::unavailable:
      return "unavailable";
    case RPCError::Code::dataLoss:
      return "dataLoss";
    case RPCError::Code::unauthenticated:
      return "unauthenticated";
  }
  return "code " + std::to_string(static_cast<int>(code));
}

}  // namespace boxhaven
