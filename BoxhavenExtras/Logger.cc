#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

void SinkLogger::log(Level level, std::string_view message, const Metadata& metadata) noexcept {
  if (!wants(level) || !sink_) return;
  try {
    sink_(level, message, metadata);
  } catch (...) {
  }
}

}  // namespace boxhaven
