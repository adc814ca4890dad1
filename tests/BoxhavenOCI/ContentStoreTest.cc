#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/ContentStore.h"
#include "tests/fixtures/FixtureProcess.h"

namespace boxhaven::oci {
namespace {
namespace fs = std::filesystem;

class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvex::testing::makeTempDir("boxhaven-content-");
    store = std::make_unique<LocalContentStore>(fs::path(dir) / "content");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Commits one blob through a session and returns its hex digest.
  std::string commit(const std::string& data) {
    std::string hex;
    store->ingest(
        [&](const fs::path& folder) { hex = ContentWriter(folder).write(data).digest.encoded(); });
    return hex;
  }

  std::string dir;
  std::unique_ptr<LocalContentStore> store;
};

TEST_F(ContentStoreTest, SessionsCommitAtomicallyAndOnlyOnce) {
  auto session = store->newIngestSession();
  EXPECT_TRUE(fs::is_directory(session.ingestDir));
  EXPECT_EQ(session.id.size(), 36u);
  auto written = ContentWriter(session.ingestDir).write("hello");
  EXPECT_FALSE(store->get(written.digest.digestString()));  // not visible before commit
  auto names = store->completeIngestSession(session.id);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], written.digest.encoded());
  EXPECT_FALSE(fs::exists(session.ingestDir));
  auto content = store->get(written.digest.digestString());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->data(), "hello");
  EXPECT_EQ(content->size(), 5u);
  EXPECT_EQ(content->digest(), written.digest);
  EXPECT_EQ(content->data(1, 3), "ell");
  EXPECT_EQ(content->data(2, 0), "llo");
  EXPECT_EQ(content->data(2, std::uint64_t{1} << 62), "llo");
  EXPECT_EQ(content->data(9, 4), "");

  try {
    store->completeIngestSession(session.id);
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.message(), "invalid session id " + session.id);
  }
  store->cancelIngestSession(session.id);  // unknown now: ignored
}

TEST_F(ContentStoreTest, ExistingBlobIsKeptAndStillListed) {
  auto hex = commit("same");
  auto blob = store->blobPath() / hex;
  struct stat before {};
  ::stat(blob.c_str(), &before);
  auto session = store->newIngestSession();
  ContentWriter(session.ingestDir).write("same");
  auto names = store->completeIngestSession(session.id);
  EXPECT_EQ(names, std::vector<std::string>{hex});
  struct stat after {};
  ::stat(blob.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ContentStoreTest, PlantedEntriesRollTheCommitBack) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string message;
  };
  const Case cases[] = {
      {"symlink",
       [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / std::string(64, 'f')); },
       "refusing to ingest symlink"},
      {"directory", [](const fs::path& d) { fs::create_directory(d / std::string(64, 'e')); },
       "refusing to ingest non-blob file"},
      {"stray name", [](const fs::path& d) { std::ofstream(d / "notes.txt") << "x"; },
       "refusing to ingest non-blob file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = store->newIngestSession();
    ContentWriter writer(session.ingestDir);
    auto a = writer.write("first " + c.name);
    auto b = writer.write("second " + c.name);
    c.plant(session.ingestDir);
    try {
      store->completeIngestSession(session.id);
      ADD_FAILURE() << "committed";
    } catch (const BoxhavenError& e) {
      EXPECT_TRUE(e.isCode(BoxhavenError::Code::invalidArgument));
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
    EXPECT_FALSE(store->get(a.digest.encoded()));
    EXPECT_FALSE(store->get(b.digest.encoded()));
    EXPECT_FALSE(fs::exists(session.ingestDir));
  }
  EXPECT_TRUE(fs::is_empty(store->blobPath()));
}

TEST_F(ContentStoreTest, LookupsRefuseBadDigestsAndNonRegularBlobs) {
  EXPECT_FALSE(store->get(std::string(64, 'a')));
  try {
    store->get("sha256:" + std::string(64, 'A'));
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_NE(e.message().find("must only contain lowercase hex characters"), std::string::npos);
  }
  fs::create_directory(store->blobPath() / std::string(64, 'd'));
  try {
    store->get(std::string(64, 'd'));
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::internalError));
    EXPECT_NE(e.message().find("refusing to read non-regular file"), std::string::npos);
  }
  fs::create_symlink("/etc/hostname", store->blobPath() / std::string(64, 'b'));
  EXPECT_FALSE(store->get(std::string(64, 'b')));  // a planted link is never followed
}

TEST_F(ContentStoreTest, DocumentsOverFourMebibytesAreRefused) {
  std::string big(5 * 1024 * 1024, ' ');
  big[0] = '{';
  big.back() = '}';
  auto hex = commit(big);
  auto content = store->get(hex);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->digest().encoded(), hex);
  EXPECT_THROW(content->data(), BoxhavenError);
  EXPECT_THROW(content->decode<Index>(), BoxhavenError);
  EXPECT_EQ(content->data(0, 0)->size(), big.size());
}

TEST_F(ContentStoreTest, DeleteKeepingCollectsTheRest) {
  auto a = commit("a");
  auto b = commit("bb");
  auto c = commit("ccc");
  auto result = store->deleteKeeping({"sha256:" + a, b, "not-a-digest"});
  EXPECT_EQ(result.deleted, std::vector<std::string>{c});
  EXPECT_EQ(result.freedBytes, 3u);
  EXPECT_TRUE(store->get(a));
  EXPECT_TRUE(store->get(b));
  EXPECT_GE(store->totalAllocatedSize(), 2u * 512u);
  result = store->deleteKeeping({});
  EXPECT_EQ(result.deleted.size(), 2u);
  EXPECT_EQ(result.freedBytes, 3u);
  EXPECT_THROW(store->deleteDigests({a, "bad"}), BoxhavenError);
  EXPECT_EQ(store->deleteDigests({a}).deleted.size(), 0u);  // already gone: skipped
}

TEST_F(ContentStoreTest, WriterCopiesAndNamesByDigest) {
  auto source = fs::path(dir) / "source";
  std::ofstream(source) << std::string(3 * 1024 * 1024 + 7, 'x');
  auto target = fs::path(dir) / "target";
  fs::create_directory(target);
  ContentWriter writer(target);
  auto first = writer.createFromFile(source);
  auto second = writer.createFromFile(source);  // existing target kept
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(first.size, 3 * 1024 * 1024 + 7);
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
  EXPECT_THROW(ContentWriter{source}, BoxhavenError);
  fs::create_symlink(source, fs::path(dir) / "link");
  EXPECT_THROW(ContentWriter::copy(fs::path(dir) / "link", fs::path(dir) / "copy"), BoxhavenError);
  EXPECT_THROW(ContentWriter::copy(source, source), BoxhavenError);  // exclusive create
}

}  // namespace
}  // namespace boxhaven::oci
