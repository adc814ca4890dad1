// Ready-made allocators over numeric ranges and over block-device letters.
#pragma once

#include <cstdint>
#include <memory>

#include "BoxhavenExtras/IndexedAddressAllocator.h"
#include "BoxhavenExtras/RotatingAddressAllocator.h"

namespace boxhaven {

// In the numeric allocators index i stands for the address lower + i, for i below size. An
// address outside lower … lower + size − 1 is refused by reserve() and release() with
// AllocatorError::invalidAddress. A lower bound of 0 is refused with
// AllocatorError::invalidArgument.

/// Rotating allocator over lower … lower + size − 1. Throws AllocatorError::rangeExceeded when
/// size > 2^32 − lower.
std::unique_ptr<RotatingAddressAllocator> uint32RotatingAllocator(std::uint32_t lower,
                                                                  std::uint64_t size);

/// Lowest-free-first allocator over lower … lower + size − 1. Throws
/// AllocatorError::rangeExceeded when size > 2^32 − lower.
std::unique_ptr<IndexedAddressAllocator<std::uint32_t>> uint32Allocator(std::uint32_t lower,
                                                                        std::uint64_t size);

/// Lowest-free-first allocator over lower … lower + size − 1. Throws
/// AllocatorError::rangeExceeded when size > 65536 − lower.
std::unique_ptr<IndexedAddressAllocator<std::uint16_t>> uint16Allocator(std::uint16_t lower,
                                                                        std::uint64_t size);

/// Lowest-free-first allocator over the 26 letters "a" … "z" (block device names vda, vdb, …):
/// index i is the i-th letter. Never throws.
std::unique_ptr<IndexedAddressAllocator<char>> blockDeviceTagAllocator();

}  // namespace boxhaven
