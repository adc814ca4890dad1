// The reply for operations whose runtime part this build does not have.
#pragma once

#include <string>

#include "app/helpers/sandbox-macos/HelperError.h"

namespace corvex {

/// The error for a request that passed its checks but needs a part of the runtime that this
/// build lacks: "<op> is not available in this build".
inline HelperError notAvailable(const std::string& op) {
  return HelperError(op + " is not available in this build");
}

}  // namespace corvex
