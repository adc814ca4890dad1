// Progress reports of long-running work on layers (unpacking, pulling).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace boxhaven::archive {

/// One progress report. Items are archive entries; sizes are bytes of file contents.
struct ProgressEvent {
  enum class Kind : std::uint8_t { addItems, addTotalItems, addSize, addTotalSize };
  Kind kind;
  std::int64_t value;

  static ProgressEvent addItems(std::int64_t n) { return {Kind::addItems, n}; }
  static ProgressEvent addTotalItems(std::int64_t n) { return {Kind::addTotalItems, n}; }
  static ProgressEvent addSize(std::int64_t n) { return {Kind::addSize, n}; }
  static ProgressEvent addTotalSize(std::int64_t n) { return {Kind::addTotalSize, n}; }
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

/// Receives a list of events per call; called on the unpacking thread.
using ProgressHandler = std::function<void(const std::vector<ProgressEvent>&)>;

}  // namespace boxhaven::archive
