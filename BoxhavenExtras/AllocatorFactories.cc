#include "BoxhavenExtras/AllocatorFactories.h"

#include "BoxhavenExtras/AllocatorError.h"

namespace boxhaven {

namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
constexpr std::uint64_t kLetterCount = sizeof(kLetters) - 1;

// Checks the range of a numeric allocator whose addresses span `limit` values (2^32 or 2^16).
void checkRange(std::uint64_t lower, std::uint64_t size, std::uint64_t limit) {
  if (lower == 0) throw AllocatorError::invalidArgument("allocator lower bound must not be 0");
  if (size > limit - lower) throw AllocatorError::rangeExceeded();
}

template <typename Address>
std::optional<std::uint64_t> numericIndex(Address address, std::uint64_t lower,
                                          std::uint64_t size) {
  const std::uint64_t value = address;
  if (value < lower || value - lower >= size) return std::nullopt;
  return value - lower;
}

template <typename Address>
std::optional<Address> numericAddress(std::uint64_t index, std::uint64_t lower,
                                      std::uint64_t size) {
  if (index >= size) return std::nullopt;
  return static_cast<Address>(lower + index);
}

template <typename Address>
std::unique_ptr<IndexedAddressAllocator<Address>> numericAllocator(std::uint64_t lower,
                                                                   std::uint64_t size) {
  return std::make_unique<IndexedAddressAllocator<Address>>(
      size, [lower, size](const Address& address) { return numericIndex(address, lower, size); },
      [lower, size](std::uint64_t index) { return numericAddress<Address>(index, lower, size); });
}

}  // namespace

std::unique_ptr<RotatingAddressAllocator> uint32RotatingAllocator(std::uint32_t lower,
                                                                  std::uint64_t size) {
  checkRange(lower, size, std::uint64_t{1} << 32);
  const std::uint64_t first = lower;
  return std::make_unique<RotatingAddressAllocator>(
      size, [first, size](std::uint32_t address) { return numericIndex(address, first, size); },
      [first, size](std::uint64_t index) {
        return numericAddress<std::uint32_t>(index, first, size);
      });
}

std::unique_ptr<IndexedAddressAllocator<std::uint32_t>> uint32Allocator(std::uint32_t lower,
                                                                        std::uint64_t size) {
  checkRange(lower, size, std::uint64_t{1} << 32);
  return numericAllocator<std::uint32_t>(lower, size);
}

std::unique_ptr<IndexedAddressAllocator<std::uint16_t>> uint16Allocator(std::uint16_t lower,
                                                                        std::uint64_t size) {
  checkRange(lower, size, std::uint64_t{1} << 16);
  return numericAllocator<std::uint16_t>(lower, size);
}

std::unique_ptr<IndexedAddressAllocator<char>> blockDeviceTagAllocator() {
  return std::make_unique<IndexedAddressAllocator<char>>(
      kLetterCount,
      [](const char& letter) -> std::optional<std::uint64_t> {
        if (letter < 'a' || letter > 'z') return std::nullopt;
        return static_cast<std::uint64_t>(letter - 'a');
      },
      [](std::uint64_t index) -> std::optional<char> {
        if (index >= kLetterCount) return std::nullopt;
        return kLetters[index];
      });
}

}  // namespace boxhaven
