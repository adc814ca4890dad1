#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BoxhavenExtras/AllocatorError.h"
#include "BoxhavenExtras/AllocatorFactories.h"
#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/VsockPortAllocator.h"

namespace boxhaven {

// Lets EXPECT_EQ print addresses.
void PrintTo(const IPv4Address& address, std::ostream* out) { *out << address.description(); }

namespace {

using Case = AllocatorError::Case;

// The AllocatorError `call` throws, or none.
template <typename F>
std::optional<AllocatorError> allocatorFailure(F&& call) {
  try {
    call();
  } catch (const AllocatorError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(AllocatorErrorTest, Texts) {
  const std::vector<std::pair<AllocatorError, std::string>> cases = {
      {AllocatorError::alreadyAllocated("10.0.0.2"),
       "cannot choose already-allocated address 10.0.0.2"},
      {AllocatorError::invalidAddress("z"), "cannot create index using address z"},
      {AllocatorError::invalidArgument("bad size"), "invalid argument: bad size"},
      {AllocatorError::invalidIndex(26), "cannot create address using index 26"},
      {AllocatorError::notAllocated("7"), "cannot free unallocated address 7"},
      {AllocatorError::allocatorDisabled(), "the allocator is shutting down"},
      {AllocatorError::allocatorFull(), "no free indices are available for allocation"},
      {AllocatorError::rangeExceeded(),
       "cannot create allocator that overflows maximum address value"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.what(), cases[i].second);
  }
}

TEST(IndexedAllocatorTest, LettersLowestFreeFirstToExhaustion) {
  auto letters = blockDeviceTagAllocator();
  EXPECT_EQ(letters->allocate(), 'a');
  EXPECT_EQ(letters->allocate(), 'b');
  EXPECT_EQ(letters->allocate(), 'c');
  letters->release('b');
  EXPECT_EQ(letters->allocate(), 'b');
  for (char expected = 'd'; expected <= 'z'; ++expected) EXPECT_EQ(letters->allocate(), expected);
  EXPECT_EQ(allocatorFailure([&] { letters->allocate(); })->kind(), Case::allocatorFull);
  letters->release('q');
  EXPECT_EQ(letters->allocate(), 'q');

  auto e = allocatorFailure([&] { letters->release('A'); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), "cannot create index using address A");
  EXPECT_EQ(allocatorFailure([&] { letters->reserve('{'); })->kind(), Case::invalidAddress);
}

TEST(IndexedAllocatorTest, ReserveReleaseErrors) {
  auto ports = uint16Allocator(100, 5);  // 100 … 104
  ports->reserve(102);
  EXPECT_EQ(ports->allocate(), 100);
  EXPECT_EQ(ports->allocate(), 101);
  EXPECT_EQ(ports->allocate(), 103);

  auto already = allocatorFailure([&] { ports->reserve(102); });
  ASSERT_TRUE(already);
  EXPECT_EQ(std::string(already->what()), "cannot choose already-allocated address 102");

  ports->release(101);
  auto twice = allocatorFailure([&] { ports->release(101); });
  ASSERT_TRUE(twice);
  EXPECT_EQ(std::string(twice->what()), "cannot free unallocated address 101");

  // 99 is below the range, 105 is the first address past it, 104 was never handed out.
  EXPECT_EQ(allocatorFailure([&] { ports->release(99); })->kind(), Case::invalidAddress);
  EXPECT_EQ(allocatorFailure([&] { ports->release(105); })->kind(), Case::invalidAddress);
  EXPECT_EQ(allocatorFailure([&] { ports->reserve(105); })->kind(), Case::invalidAddress);
  EXPECT_EQ(allocatorFailure([&] { ports->release(104); })->kind(), Case::notAllocated);
  EXPECT_EQ(ports->allocationCount(), 3u);
}

TEST(IndexedAllocatorTest, DisableOnlyWhenNothingIsOut) {
  auto addresses = IPv4Address::allocator(IPv4Address("10.0.0.2"), 3);
  auto first = addresses->allocate();
  EXPECT_EQ(first, IPv4Address("10.0.0.2"));
  EXPECT_FALSE(addresses->disableAllocator());
  EXPECT_EQ(addresses->allocate(), IPv4Address("10.0.0.3"));
  addresses->release(first);
  addresses->release(IPv4Address("10.0.0.3"));
  EXPECT_TRUE(addresses->disableAllocator());
  auto e = allocatorFailure([&] { addresses->allocate(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), "the allocator is shutting down");
  EXPECT_EQ(allocatorFailure([&] { addresses->reserve(IPv4Address("10.0.0.4")); })->kind(),
            Case::allocatorDisabled);
}

TEST(IndexedAllocatorTest, ReleaseWorksWhileDisabled) {
  // disableAllocator() succeeds only with nothing out, so a release while disabled can only
  // meet an address that is not allocated; it must still be checked, not ignored.
  auto letters = blockDeviceTagAllocator();
  EXPECT_TRUE(letters->disableAllocator());
  EXPECT_EQ(allocatorFailure([&] { letters->release('a'); })->kind(), Case::notAllocated);
  auto rotating = uint32RotatingAllocator(10, 3);
  EXPECT_TRUE(rotating->disableAllocator());
  EXPECT_EQ(allocatorFailure([&] { rotating->release(10); })->kind(), Case::notAllocated);
  EXPECT_EQ(allocatorFailure([&] { rotating->allocate(); })->kind(), Case::allocatorDisabled);
}

TEST(IndexedAllocatorTest, UnmappableIndexIsReported) {
  IndexedAddressAllocator<int> sparse(
      4, [](const int& a) -> std::optional<std::uint64_t> { return a; },
      [](std::uint64_t i) -> std::optional<int> {
        if (i == 1) return std::nullopt;
        return static_cast<int>(i);
      });
  EXPECT_EQ(sparse.allocate(), 0);
  auto e = allocatorFailure([&] { sparse.allocate(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), "cannot create address using index 1");
  EXPECT_EQ(sparse.allocationCount(), 1u);  // the failed allocation took nothing
}

TEST(RotatingAllocatorTest, FreedAddressesAreReusedLast) {
  auto rotating = uint32RotatingAllocator(10, 3);  // 10, 11, 12
  EXPECT_EQ(rotating->allocate(), 10u);
  EXPECT_EQ(rotating->allocate(), 11u);
  rotating->release(10);
  EXPECT_EQ(rotating->allocate(), 12u);
  EXPECT_EQ(rotating->allocate(), 10u);
  EXPECT_EQ(allocatorFailure([&] { rotating->allocate(); })->kind(), Case::allocatorFull);

  rotating->release(11);
  rotating->release(10);
  EXPECT_EQ(allocatorFailure([&] { rotating->release(10); })->kind(), Case::notAllocated);
  rotating->reserve(10);  // out of the middle... here the back of the queue
  EXPECT_EQ(allocatorFailure([&] { rotating->reserve(10); })->kind(), Case::alreadyAllocated);
  EXPECT_EQ(rotating->allocate(), 11u);
  EXPECT_EQ(allocatorFailure([&] { rotating->reserve(9); })->kind(), Case::invalidAddress);
  EXPECT_EQ(allocatorFailure([&] { rotating->release(13); })->kind(), Case::invalidAddress);
}

TEST(RotatingAllocatorTest, ReserveTakesFromAnywhereInTheQueue) {
  auto rotating = uint32RotatingAllocator(1, 6);  // 1 … 6
  rotating->reserve(3);
  rotating->reserve(1);
  EXPECT_EQ(rotating->allocate(), 2u);
  EXPECT_EQ(rotating->allocate(), 4u);
  rotating->release(3);  // back of the queue: 5, 6, 3
  rotating->release(1);  // 5, 6, 3, 1
  rotating->reserve(6);  // 5, 3, 1
  EXPECT_EQ(rotating->allocate(), 5u);
  EXPECT_EQ(rotating->allocate(), 3u);
  EXPECT_EQ(rotating->allocate(), 1u);
  EXPECT_EQ(allocatorFailure([&] { rotating->allocate(); })->kind(), Case::allocatorFull);
  EXPECT_EQ(rotating->allocationCount(), 6u);
}

// The rotating allocator against a literal queue, and the indexed one against a literal bit
// list, over long random sequences of operations.
TEST(AllocatorModelTest, RandomOperationsMatchSimpleModels) {
  std::mt19937 random(20261216);
  const std::uint32_t lower = 1000;
  const std::uint64_t size = 40;
  for (int round = 0; round < 20; ++round) {
    auto rotating = uint32RotatingAllocator(lower, size);
    auto indexed = uint32Allocator(lower, size);
    std::deque<std::uint32_t> queue;
    std::vector<bool> used(size, false);
    for (std::uint64_t i = 0; i < size; ++i) queue.push_back(lower + i);

    for (int step = 0; step < 400; ++step) {
      const std::uint32_t address = lower - 1 + random() % (size + 2);  // includes both outsides
      const bool inRange = address >= lower && address < lower + size;
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) +
                   " address " + std::to_string(address));
      switch (random() % 3) {
        case 0: {
          auto rotatingError = allocatorFailure([&] {
            EXPECT_EQ(rotating->allocate(), queue.front());
            queue.pop_front();
          });
          if (rotatingError) {
            EXPECT_TRUE(queue.empty());
            EXPECT_EQ(rotatingError->kind(), Case::allocatorFull);
          }
          auto lowest = std::find(used.begin(), used.end(), false);
          auto indexedError = allocatorFailure([&] {
            EXPECT_EQ(indexed->allocate(), lower + (lowest - used.begin()));
            *lowest = true;
          });
          if (indexedError) {
            EXPECT_EQ(lowest, used.end());
          }
          break;
        }
        case 1: {
          auto it = std::find(queue.begin(), queue.end(), address);
          auto error = allocatorFailure([&] { rotating->release(address); });
          if (!inRange) {
            EXPECT_EQ(error->kind(), Case::invalidAddress);
          } else if (it != queue.end()) {
            EXPECT_EQ(error->kind(), Case::notAllocated);
          } else {
            EXPECT_FALSE(error);
            queue.push_back(address);
          }
          auto indexedError = allocatorFailure([&] { indexed->release(address); });
          if (!inRange) {
            EXPECT_EQ(indexedError->kind(), Case::invalidAddress);
          } else if (!used[address - lower]) {
            EXPECT_EQ(indexedError->kind(), Case::notAllocated);
          } else {
            EXPECT_FALSE(indexedError);
            used[address - lower] = false;
          }
          break;
        }
        default: {
          auto it = std::find(queue.begin(), queue.end(), address);
          auto error = allocatorFailure([&] { rotating->reserve(address); });
          if (!inRange) {
            EXPECT_EQ(error->kind(), Case::invalidAddress);
          } else if (it == queue.end()) {
            EXPECT_EQ(error->kind(), Case::alreadyAllocated);
          } else {
            EXPECT_FALSE(error);
            queue.erase(it);
          }
          auto indexedError = allocatorFailure([&] { indexed->reserve(address); });
          if (!inRange) {
            EXPECT_EQ(indexedError->kind(), Case::invalidAddress);
          } else if (used[address - lower]) {
            EXPECT_EQ(indexedError->kind(), Case::alreadyAllocated);
          } else {
            EXPECT_FALSE(indexedError);
            used[address - lower] = true;
          }
          break;
        }
      }
      ASSERT_EQ(rotating->allocationCount(), size - queue.size());
      ASSERT_EQ(indexed->allocationCount(),
                static_cast<std::uint64_t>(std::count(used.begin(), used.end(), true)));
    }
  }
}

TEST(AllocatorFactoryTest, RangeLimits) {
  struct RangeCase {
    std::string name;
    std::function<void()> make;
    std::optional<Case> error;
  };
  const std::vector<RangeCase> cases = {
      {"u32 rotating whole tail", [] { uint32RotatingAllocator(1, 0xFFFFFFFFull); }, {}},
      {"u32 rotating one too many", [] { uint32RotatingAllocator(1, 0x100000000ull); },
       Case::rangeExceeded},
      {"u32 rotating at the top", [] { uint32RotatingAllocator(0xFFFFFFFF, 1); }, {}},
      {"u32 rotating past the top", [] { uint32RotatingAllocator(0xFFFFFFFF, 2); },
       Case::rangeExceeded},
      {"u32 lower 0", [] { uint32RotatingAllocator(0, 5); }, Case::invalidArgument},
      {"u32 indexed whole tail", [] { uint32Allocator(5, 0x100000000ull - 5); }, {}},
      {"u32 indexed one too many", [] { uint32Allocator(5, 0x100000000ull - 4); },
       Case::rangeExceeded},
      {"u32 indexed lower 0", [] { uint32Allocator(0, 1); }, Case::invalidArgument},
      {"u16 whole tail", [] { uint16Allocator(1, 65535); }, {}},
      {"u16 one too many", [] { uint16Allocator(1, 65536); }, Case::rangeExceeded},
      {"u16 lower 0", [] { uint16Allocator(0, 1); }, Case::invalidArgument},
      {"ipv4 size 0", [] { IPv4Address::allocator(IPv4Address("10.0.0.0"), 0); },
       Case::rangeExceeded},
      {"ipv4 to the last address",
       [] { IPv4Address::allocator(IPv4Address("255.255.255.0"), 256); },
       {}},
      {"ipv4 past the last address",
       [] { IPv4Address::allocator(IPv4Address("255.255.255.0"), 257); }, Case::rangeExceeded},
      {"ipv4 everything", [] { IPv4Address::allocator(IPv4Address(0u), 0x100000000ull); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = allocatorFailure(c.make);
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), *c.error);
    } else {
      EXPECT_FALSE(error) << error->what();
    }
  }
}

TEST(AllocatorFactoryTest, HugeRangesStayCheap) {
  // Ranges of four billion addresses must not cost memory up front, and the far end of them
  // must work like any other address.
  auto rotating = uint32RotatingAllocator(1, 0xFFFFFFFFull);
  rotating->reserve(0xFFFFFFFF);
  EXPECT_EQ(rotating->allocate(), 1u);
  rotating->release(0xFFFFFFFF);
  EXPECT_EQ(rotating->allocate(), 2u);

  auto indexed = IPv4Address::allocator(IPv4Address(0u), 0x100000000ull);
  indexed->reserve(IPv4Address("255.255.255.255"));
  indexed->reserve(IPv4Address("0.0.0.1"));
  EXPECT_EQ(indexed->allocate(), IPv4Address("0.0.0.0"));
  EXPECT_EQ(indexed->allocate(), IPv4Address("0.0.0.2"));
  indexed->release(IPv4Address("0.0.0.1"));
  EXPECT_EQ(indexed->allocate(), IPv4Address("0.0.0.1"));
}

TEST(AllocatorConcurrencyTest, ThreadsNeverShareAnAddress) {
  auto rotating = uint32RotatingAllocator(100, 64);
  auto indexed = uint32Allocator(100, 64);
  constexpr int kThreads = 8;
  std::atomic<int> overlaps{0};
  std::vector<std::uint32_t> ownerRotating(64 + 100, 0), ownerIndexed(64 + 100, 0);
  std::mutex ownersMutex;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          auto a = rotating->allocate();
          auto b = indexed->allocate();
          {
            std::lock_guard lock(ownersMutex);
            if (ownerRotating[a] != 0 || ownerIndexed[b] != 0) ++overlaps;
            ownerRotating[a] = ownerIndexed[b] = static_cast<std::uint32_t>(t + 1);
          }
          std::this_thread::yield();
          {
            std::lock_guard lock(ownersMutex);
            ownerRotating[a] = ownerIndexed[b] = 0;
          }
          rotating->release(a);
          indexed->release(b);
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(rotating->allocationCount(), 0u);
  EXPECT_EQ(indexed->allocationCount(), 0u);
  EXPECT_TRUE(indexed->disableAllocator());
}

TEST(VsockPortAllocatorTest, ReusesTheSmallestReturnedPort) {
  VsockPortAllocator ports;
  EXPECT_EQ(ports.base(), 0x10000000u);
  auto first = ports.allocate();
  auto second = ports.allocate();
  auto third = ports.allocate();
  EXPECT_EQ(first, 0x10000000u);
  EXPECT_EQ(second, 0x10000001u);
  EXPECT_EQ(third, 0x10000002u);
  ports.release(second);
  EXPECT_EQ(ports.allocate(), second);
  EXPECT_EQ(ports.allocate(), 0x10000003u);

  ports.release(third);
  ports.release(first);
  ports.release(first);       // already returned: no duplicate
  ports.release(0x0FFFFFFF);  // below the base: ignored
  ports.release(0x10000010);  // never handed out: ignored
  EXPECT_EQ(ports.allocate(), first);
  EXPECT_EQ(ports.allocate(), third);
  EXPECT_EQ(ports.allocate(), 0x10000004u);
}

TEST(VsockPortAllocatorTest, StopsBeforeTheAnyPort) {
  VsockPortAllocator ports(0xFFFFFFFD);
  EXPECT_EQ(ports.allocate(), 0xFFFFFFFDu);
  EXPECT_EQ(ports.allocate(), 0xFFFFFFFEu);
  EXPECT_EQ(allocatorFailure([&] { ports.allocate(); })->kind(), Case::allocatorFull);
  ports.release(0xFFFFFFFD);
  EXPECT_EQ(ports.allocate(), 0xFFFFFFFDu);
}

TEST(VsockPortAllocatorTest, ConcurrentCallersGetDistinctPorts) {
  VsockPortAllocator ports(5000);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto port = ports.allocate();
          got[t].push_back(port);
          if (i % 3 == 0) {
            ports.release(port);
            got[t].pop_back();
          }
        }
      });
    }
  }
  std::set<std::uint32_t> all;
  std::size_t total = 0;
  for (const auto& list : got) {
    total += list.size();
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), total);
  EXPECT_GE(*all.begin(), 5000u);
}

}  // namespace
}  // namespace boxhaven
