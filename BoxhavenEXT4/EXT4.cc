#include "BoxhavenEXT4/EXT4.h"

#include <time.h>

#include <algorithm>

namespace boxhaven::ext4 {

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

bool InputStream::next(Chunk& chunk, std::span<std::byte> scratch) {
  const std::size_t n = read(scratch);
  if (n == 0) return false;
  chunk.data = scratch.first(n);
  chunk.offset = offset_;
  offset_ += n;
  return true;
}

FileTimestamps::FileTimestamps() : FileTimestamps(Timestamp::now()) {}

FileTimestamps::FileTimestamps(Timestamp n) : access(n), modification(n), creation(n), now(n) {}

std::pair<std::uint32_t, std::uint32_t> encodeTimestamp(const Timestamp& t) {
  // The extra word holds two epoch bits, which stretch the signed 32-bit range to year 2446.
  constexpr std::int64_t kMin = -(std::int64_t{1} << 31);
  constexpr std::int64_t kMax = 15032385535;
  if (t.seconds < kMin) return {0x80000000u, 0};
  if (t.seconds > kMax) return {0xFFFFFFFFu, 3};
  auto low = static_cast<std::uint32_t>(t.seconds);
  std::int64_t epoch =
      (t.seconds - static_cast<std::int64_t>(static_cast<std::int32_t>(low))) >> 32;
  auto nanos = static_cast<std::uint32_t>(std::clamp<std::int64_t>(t.nanoseconds, 0, 999999999));
  return {low, (nanos << 2) | static_cast<std::uint32_t>(epoch & 3)};
}

}  // namespace boxhaven::ext4
