// The Helper in process: admission, shutdown and the root-filesystem cache lookup.
#include "app/helpers/sandbox-macos/Helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/helpers/sandbox-macos/RequestLoop.h"

namespace corvex {
namespace {

class HelperTest : public ::testing::Test {
 protected:
  HelperTest() {
    char pattern[] = "/tmp/corvex-helper-test-XXXXXX";
    dir = ::mkdtemp(pattern);
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    out = std::make_unique<Output>(fds[1]);
    helper = std::make_unique<Helper>(dir / "root", dir / "kernel", "initfs", *out,
                                      [this](int status) { exits.push_back(status); });
  }
  ~HelperTest() override {
    ::close(fds[0]);
    ::close(fds[1]);
    std::filesystem::remove_all(dir);
  }

  // Every line written so far.
  std::vector<JSON> lines() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
      all.append(chunk, static_cast<std::size_t>(n));
    std::vector<JSON> result;
    std::size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
      result.push_back(JSON::parse(std::string_view(all).substr(start, end - start)));
      start = end + 1;
    }
    return result;
  }

  std::filesystem::path dir;
  int fds[2];
  std::unique_ptr<Output> out;
  std::vector<int> exits;
  std::unique_ptr<Helper> helper;
};

TEST_F(HelperTest, ShutdownExitsWithZeroAfterItsReply) {
  helper->handle(JSON::parse(R"({"id":3,"op":"shutdown"})"));
  EXPECT_EQ(lines(), std::vector<JSON>{JSON::parse(R"({"id":3,"ok":true})")});
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(HelperTest, WaitForAdmittedWaitsForTicketsOnly) {
  RequestTicket first = helper->admit();
  RequestTicket second = helper->admit();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    helper->waitForAdmitted();
    done = true;
  });
  first.release();
  first.release();  // a second release changes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  { RequestTicket moved = std::move(second); }  // released when the moved-to ticket ends
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_F(HelperTest, CacheLookupFollowsTheExactReference) {
  const std::string reference = "docker.io/library/alpine:3.19";
  const auto file = dir / "root" / "rootfs" / "docker.io_library_alpine_3.19" / "rootfs.ext4";
  EXPECT_EQ(helper->cachedRootfsPath(reference), file);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "ext4";
  RequestLoop loop(*helper, *out, RequestLoop::Dispatch::inline_);
  loop.serveLine(R"({"id":1,"op":"image_cached","image":"docker.io/library/alpine:3.19"})");
  loop.serveLine(R"({"id":2,"op":"image_cached","image":"alpine:3.19"})");
  loop.serveLine(R"({"id":3,"op":"image_cached","image":"docker.io/library/alpine@3.19"})");
  loop.serveLine(R"({"id":4,"op":"create","sandbox":"s","image":"docker.io/library/alpine:3.19"})");
  EXPECT_EQ(
      lines(),
      (std::vector<JSON>{
          JSON::parse(R"({"id":1,"ok":true,"cached":true})"),
          JSON::parse(R"({"id":2,"ok":true,"cached":false})"),
          JSON::parse(R"({"id":3,"ok":true,"cached":true})"),
          JSON(JSON::Object{{"id", JSON(4)}, {"ok", JSON(false)},
                            {"error", JSON("no kernel at " + (dir / "kernel").string() + "; send ensure_kernel first")}}),
      }));
}

}  // namespace
}  // namespace corvex
