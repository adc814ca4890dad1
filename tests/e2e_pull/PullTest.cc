// "pull" and "image_cached" through the helper binary against a real registry: the built files,
// the cache's naming, shared work for overlapping pulls, and no second build.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/e2e_pull/PullSupport.h"

namespace corvex::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kPullTimeout = 180s;

json ok(int id) { return {{"id", id}, {"ok", true}}; }

bool cached(HelperProcess& helper, int id, const std::string& image) {
  const json reply = helper.call({{"id", id}, {"op", "image_cached"}, {"image", image}});
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("cached", false);
}

bool hostIsAmd64() {
  utsname host{};
  ::uname(&host);
  return std::string_view(host.machine) == "x86_64";
}

// Reads the replies to `count` requests sent together, by id.
std::map<int, json> readReplies(HelperProcess& helper, std::size_t count) {
  std::map<int, json> replies;
  while (replies.size() < count) {
    json reply = helper.readJson(kPullTimeout);
    if (reply.is_null()) break;
    replies[reply.value("id", -1)] = reply;
  }
  return replies;
}

// Names created in (or moved into) one folder while it is watched.
class FolderWatch {
 public:
  /// With `closes`, also every close of a file that was open for writing ("close:<name>").
  explicit FolderWatch(const fs::path& folder, bool closes = false) {
    fs::create_directories(folder);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, folder.c_str(),
                        IN_CREATE | IN_MOVED_TO | (closes ? IN_CLOSE_WRITE : 0u));
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  /// Every event so far as "create:<name>" or "move:<name>".
  std::vector<std::string> events() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        const char* kind = event->mask & IN_CREATE        ? "create:"
                           : event->mask & IN_CLOSE_WRITE ? "close:"
                                                          : "move:";
        events_.push_back(kind + std::string(event->len ? event->name : ""));
        p += sizeof(inotify_event) + event->len;
      }
    }
    return events_;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> events_;
};

struct ImageCase {
  const char* tag;
  bool whiteouts;  // the second layer empties /etc/dir (then adds c) and deletes /tmp/x
};

TEST(PullImages, EachTestImageGivesACheckedRootfsHoldingItsFiles) {
  if (!hostIsAmd64()) GTEST_SKIP() << "the single-platform test images are linux/amd64";
  const ImageCase cases[] = {
      {"gzip", false},  {"zstd", false},   {"plain", false},
      {"layers", true}, {"docker", false}, {"multi", false},
  };
  TempDir dir;
  PullRegistry registry;
  auto helper = startHelper(dir.path(), registry);
  // Sent together: builds of different images run side by side.
  std::string lines;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    lines += pullRequest(static_cast<int>(i), registry.reference(cases[i].tag)).dump() + "\n";
  }
  helper->write(lines);
  auto replies = readReplies(*helper, std::size(cases));

  const std::string busybox = readHostFile("/bin/busybox");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ImageCase& c = cases[i];
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(replies[static_cast<int>(i)], ok(static_cast<int>(i)));
    const fs::path image = cacheFile(dir.path() / "root", registry.reference(c.tag));
    ASSERT_TRUE(fs::exists(image));
    EXPECT_FALSE(fs::exists(image.parent_path() / "rootfs.partial.ext4"));
    EXPECT_EQ(fs::file_size(image), std::uintmax_t{16} << 30);
    EXPECT_EQ(runCommand({"e2fsck", "-fn", image.string()}).status, 0);

    // The multi-platform image's amd64 entry carries this host's busybox.
    EXPECT_TRUE(readFromImage(image, "/bin/busybox") == busybox) << "/bin/busybox differs";
    const ImageEntry sh = statInImage(image, "/bin/sh");
    EXPECT_EQ(sh.type, "symlink");
    EXPECT_EQ(sh.linkTarget, "busybox");
    EXPECT_EQ(readFromImage(image, "/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    auto names = listInImage(image, "/etc/dir");
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        c.whiteouts ? std::vector<std::string>{"c"} : std::vector<std::string>{"a", "b"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(statInImage(image, "/tmp/x").exists, !c.whiteouts);
    EXPECT_EQ(statInImage(image, "/etc/second-layer").exists, c.whiteouts);
  }
}

TEST(PullCache, ImageCachedTellsWhetherTheExactTextWasBuilt) {
  TempDir dir;
  PullRegistry registry;
  auto helper = startHelper(dir.path(), registry);
  const std::string reference = registry.reference("gzip");
  const std::string port = registry.host().substr(registry.host().find(':') + 1);

  EXPECT_FALSE(cached(*helper, 1, reference));
  EXPECT_EQ(helper->call(pullRequest(2, reference), kPullTimeout), ok(2));
  EXPECT_TRUE(cached(*helper, 3, reference));
  // The same image written another way has a cache entry of its own, not built yet.
  EXPECT_FALSE(cached(*helper, 4, "localhost:" + port + "/test/busybox:gzip"));
  // Texts that differ only where the folder name replaces characters share the folder.
  EXPECT_TRUE(cached(*helper, 5, "127.0.0.1_" + port + "/test/busybox_gzip"));
  // The answer comes from the finished file alone, not from the image store.
  fs::remove_all(dir.path() / "root" / "images");
  EXPECT_TRUE(cached(*helper, 6, reference));
}

TEST(PullConcurrency, OverlappingPullsShareOneFetchOneBuildAndOneOutcome) {
  TempDir dir;
  PullRegistry registry;
  auto helper = startHelper(dir.path(), registry);
  const fs::path root = dir.path() / "root";
  const std::string reference = registry.reference("zstd");
  FolderWatch watch(cacheFile(root, reference).parent_path());

  // One write: the second request arrives while the first is still resolving the tag.
  helper->write(pullRequest(1, reference).dump() + "\n" + pullRequest(2, reference).dump() + "\n");
  auto replies = readReplies(*helper, 2);
  EXPECT_EQ(replies[1], ok(1));
  EXPECT_EQ(replies[2], ok(2));
  EXPECT_EQ(registry.countRequests("/v2/test/busybox/manifests/zstd "), 1);
  EXPECT_EQ(registry.countRequests("/v2/test/busybox/blobs/"), 2);  // config and layer
  EXPECT_EQ(watch.events(),
            (std::vector<std::string>{"create:rootfs.partial.ext4", "move:rootfs.ext4"}));

  // A shared failure: both waiters get the same error, from as many registry requests as a
  // single pull makes. A failing lookup is quick, so a pair that did not overlap in time (a
  // loaded machine can start the second after the first has ended) is sent again; without the
  // sharing no pair ever matches a single pull.
  const std::string missing = registry.reference("nope");
  const std::string needle = "/v2/test/busybox/manifests/nope ";
  const json alone = helper->call(pullRequest(3, missing), kPullTimeout);
  const int forOne = registry.countRequests(needle);
  ASSERT_GT(forOne, 0);
  int forPair = 0;
  for (int attempt = 0; attempt < 5 && forPair != forOne; ++attempt) {
    const int before = registry.countRequests(needle);
    const int first = 10 + 2 * attempt;
    helper->write(pullRequest(first, missing).dump() + "\n" + pullRequest(first + 1, missing).dump() + "\n");
    replies = readReplies(*helper, 2);
    forPair = registry.countRequests(needle) - before;
    ASSERT_EQ(replies[first].value("ok", true), false) << replies[first].dump();
    EXPECT_EQ(replies[first]["error"], replies[first + 1]["error"]);
    EXPECT_EQ(replies[first]["error"], alone["error"]);
  }
  EXPECT_EQ(forPair, forOne);
}

TEST(PullConcurrency, ReferencesSharingACacheFolderBuildOneAfterTheOther) {
  TempDir dir;
  PullRegistry registry;
  // Two texts whose cache folder names coincide ("<host>_test_busybox_big_x"), naming two
  // different images, so that two builds in one partial file would mix them.
  registry.push("big", "test/busybox:big_x");
  registry.push("big2", "test/busybox/big:x");
  const std::string first = registry.host() + "/test/busybox:big_x";
  const std::string second = registry.host() + "/test/busybox/big:x";
  ASSERT_EQ(cacheName(first), cacheName(second));
  auto helper = startHelper(dir.path(), registry);
  const fs::path image = cacheFile(dir.path() / "root", first);
  const fs::path partial = cacheFile(dir.path() / "root", first, "rootfs.partial.ext4");
  const std::string firstNeedle = "/v2/test/busybox/manifests/big_x ";
  const std::string secondNeedle = "/v2/test/busybox/big/manifests/x ";
  const int pushRequests =
      registry.countRequests(firstNeedle) + registry.countRequests(secondNeedle);

  // Both images into the store, then the folder emptied: the pulls below only build, so the
  // second reaches the folder while the first is still writing its file.
  ASSERT_EQ(helper->call(pullRequest(1, first), kPullTimeout), ok(1));
  ASSERT_EQ(helper->call(pullRequest(2, second), kPullTimeout), ok(2));
  // Each text is its own pull (the store names both).
  EXPECT_EQ(registry.countRequests(firstNeedle) + registry.countRequests(secondNeedle),
            pushRequests + 2);
  ASSERT_TRUE(fs::remove(image));
  FolderWatch watch(image.parent_path(), /*closes=*/true);
  helper->send(pullRequest(3, first));
  ASSERT_TRUE(waitForPath(partial, kPullTimeout)) << "the build never started";
  helper->send(pullRequest(4, second));
  auto replies = readReplies(*helper, 2);
  EXPECT_EQ(replies[3], ok(3));
  EXPECT_EQ(replies[4], ok(4));

  // One build: its file written and closed once, then moved into place; the other pull found
  // it there once the folder was free.
  EXPECT_EQ(watch.events(),
            (std::vector<std::string>{"create:rootfs.partial.ext4", "close:rootfs.partial.ext4",
                                      "move:rootfs.ext4"}));
  EXPECT_EQ(registry.countRequests(firstNeedle) + registry.countRequests(secondNeedle),
            pushRequests + 2);
  EXPECT_EQ(runCommand({"e2fsck", "-fn", image.string()}).status, 0);
  EXPECT_FALSE(statInImage(image, "/etc/variant").exists) << "the second image got in";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(statInImage(image, "/big/part" + std::to_string(i)).size, 64u << 20);
  }
}

TEST(PullConcurrency, PullOfABuiltImageAsksTheStoreButBuildsNothing) {
  TempDir dir;
  PullRegistry registry;
  const fs::path root = dir.path() / "root";
  const std::string reference = registry.reference("gzip");
  const fs::path image = cacheFile(root, reference);
  const std::string needle = "/v2/test/busybox/manifests/gzip ";
  {
    auto first = startHelper(dir.path(), registry);
    ASSERT_EQ(first->call(pullRequest(1, reference), kPullTimeout), ok(1));
  }
  struct stat before {};
  ASSERT_EQ(::stat(image.c_str(), &before), 0);
  const int fetchesBefore = registry.countRequests(needle);
  // The store forgets the image; the finished file stays.
  fs::remove(root / "images" / "state.json");

  FolderWatch watch(image.parent_path());
  auto helper = startHelper(dir.path(), registry);
  EXPECT_EQ(helper->call(pullRequest(2, reference), kPullTimeout), ok(2));
  EXPECT_EQ(registry.countRequests(needle), fetchesBefore + 1);  // the store fetched it again
  EXPECT_TRUE(fs::exists(root / "images" / "state.json"));
  // Now the store has it: no registry request, and still no build.
  EXPECT_EQ(helper->call(pullRequest(3, reference), kPullTimeout), ok(3));
  EXPECT_EQ(registry.countRequests(needle), fetchesBefore + 1);

  EXPECT_EQ(watch.events(), std::vector<std::string>{});
  struct stat after {};
  ASSERT_EQ(::stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(PullConcurrency, OtherRequestsAreAnsweredWhileAPullBuilds) {
  TempDir dir;
  PullRegistry registry;
  registry.push("big", "test/busybox:big");
  auto helper = startHelper(dir.path(), registry);
  const std::string reference = registry.reference("big");
  const fs::path partial = cacheFile(dir.path() / "root", reference, "rootfs.partial.ext4");

  helper->send(pullRequest(1, reference));
  ASSERT_TRUE(waitForPath(partial, kPullTimeout)) << "the build never started";
  helper->send({{"id", 2}, {"op", "probe"}});
  const json probe = helper->readJson(10s);
  EXPECT_EQ(probe.value("id", -1), 2) << "probe was not answered before the pull";
  EXPECT_EQ(probe.value("ok", false), true);
  // A half-built file is never reported as cached.
  helper->send({{"id", 3}, {"op", "image_cached"}, {"image", reference}});
  EXPECT_EQ(helper->readJson(10s), (json{{"id", 3}, {"ok", true}, {"cached", false}}));

  EXPECT_EQ(helper->readJson(kPullTimeout), ok(1));
  EXPECT_TRUE(cached(*helper, 4, reference));
}

}  // namespace
}  // namespace corvex::e2e
