// The archive reader over real archives written by the test (python's tarfile, gzip, zstd).
#include "BoxhavenArchive/ArchiveReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/BoxhavenEXT4/TestSupport.h"

namespace boxhaven::archive {
namespace {

using boxhaven::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string readAll(ArchiveReader& reader) {
  std::string out;
  std::vector<std::byte> buf(7);  // odd size: several reads per entry
  for (;;) {
    std::int64_t n = reader.entryReader().read(buf);
    if (n < 0) throw reader.dataError();
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  }
}

TEST(ArchiveReaderTest, EntriesReportTheirHeaders) {
  TempDir dir;
  fs::path layer = boxhaven::testing::makeLayer(dir, "l.tar.gz", R"([
    {"path":"d","type":"dir","mode":493,"uid":1,"gid":2,"mtime":1700000000.25},
    {"path":"d/f","data":"contents","mode":420,"uid":100000,"gid":70000,
     "xattrs":{"security.capability":"0100000200200000","user.x":"ff00"}},
    {"path":"d/l","type":"symlink","target":"../elsewhere"},
    {"path":"d/h","type":"hardlink","target":"d/f"},
    {"path":"d/p","type":"fifo"}])",
                                                "--compression gzip");
  for (bool detect : {false, true}) {
    SCOPED_TRACE(detect ? "detected" : "given");
    std::unique_ptr<ArchiveReader> reader =
        detect ? std::make_unique<ArchiveReader>(layer)
               : std::make_unique<ArchiveReader>(Format::paxRestricted, Filter::gzip, layer);
    WriteEntry e;
    ASSERT_TRUE(reader->next(e));
    EXPECT_EQ(e.path(), "d/");
    EXPECT_EQ(e.fileType(), WriteEntry::FileType::directory);
    EXPECT_EQ(e.permissions(), 0755);
    EXPECT_EQ(e.owner(), 1u);
    EXPECT_EQ(e.group(), 2u);
    ASSERT_TRUE(e.modificationDate());
    EXPECT_EQ(e.modificationDate()->seconds, 1700000000);
    EXPECT_EQ(e.modificationDate()->nanoseconds, 250000000);

    ASSERT_TRUE(reader->next(e));
    EXPECT_EQ(e.fileType(), WriteEntry::FileType::regular);
    EXPECT_EQ(e.size(), 8);
    EXPECT_EQ(e.owner(), 100000u);
    EXPECT_EQ(e.group(), 70000u);
    auto xattrs = e.xattrs();
    EXPECT_EQ(xattrs["security.capability"], std::string("\x01\0\0\x02\0\x20\0\0", 8));
    EXPECT_EQ(xattrs["user.x"], std::string("\xff\0", 2));
    EXPECT_EQ(readAll(*reader), "contents");

    ASSERT_TRUE(reader->next(e));
    EXPECT_EQ(e.fileType(), WriteEntry::FileType::symbolicLink);
    EXPECT_EQ(e.symlinkTarget(), "../elsewhere");

    // A hard link has no file type of its own; its target says what it is.
    ASSERT_TRUE(reader->next(e));
    EXPECT_EQ(e.hardlink(), "d/f");
    EXPECT_EQ(e.fileType(), WriteEntry::FileType::other);

    ASSERT_TRUE(reader->next(e));
    EXPECT_EQ(e.fileType(), WriteEntry::FileType::other);
    EXPECT_FALSE(reader->next(e));
  }
}

TEST(ArchiveReaderTest, ZstdStreamsAndDecompresses) {
  TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  fs::path layer = boxhaven::testing::makeLayer(
      dir, "layer.tar.zst", R"([{"path":"a","size":300000,"seed":3}])", "--compression zstd");

  ArchiveReader streamed(Format::paxRestricted, Filter::zstd, layer);
  WriteEntry e;
  ASSERT_TRUE(streamed.next(e));
  EXPECT_EQ(readAll(streamed).size(), 300000u);

  fs::path copy = ArchiveReader::decompressZstd(layer);
  EXPECT_EQ(copy.filename(), "layer.tar");
  EXPECT_THAT(copy.parent_path().filename().string(), HasSubstr("zstd-decompress."));
  ArchiveReader plain(Format::paxRestricted, Filter::none, copy);
  ASSERT_TRUE(plain.next(e));
  EXPECT_EQ(e.path(), "a");
  ArchiveReader::cleanUpDecompressedZstd(copy);
  EXPECT_FALSE(fs::exists(copy.parent_path()));

  // Corrupt and cut streams fail as a format failure and leave no temporary directory behind.
  std::string bytes;
  {
    std::ifstream in(layer, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"cut", bytes.substr(0, bytes.size() / 2)},
      {"flipped", bytes.substr(0, 20) + std::string(200, '\x55') + bytes.substr(220)},
      {"empty", ""},
  };
  for (const auto& [name, content] : bad) {
    SCOPED_TRACE(name);
    fs::path badFile = dir / (name + ".tar.zst");
    std::ofstream(badFile, std::ios::binary) << content;
    try {
      ArchiveReader::decompressZstd(badFile);
      ADD_FAILURE() << "decompressed";
    } catch (const ArchiveError& err) {
      EXPECT_EQ(err.kind(), ArchiveError::Kind::failedToDetectFormat);
      EXPECT_EQ(err.message(), "failed to detect format from archive.");
    }
  }
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    leftovers += entry.path().filename().string().rfind("zstd-decompress.", 0) == 0;
  }
  EXPECT_EQ(leftovers, 0);
  ::unsetenv("TMPDIR");
}

TEST(ArchiveReaderTest, GzipMembersAndTrailingBytes) {
  TempDir dir;
  fs::path tar = boxhaven::testing::makeLayer(
      dir, "l.tar", R"([{"path":"a","size":70000,"seed":1},{"path":"b","size":9000,"seed":2}])");
  std::string plain;
  {
    std::ifstream in(tar, std::ios::binary);
    plain.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto gzip = [&](const std::string& bytes) {
    fs::path in = dir / "part";
    std::ofstream(in, std::ios::binary) << bytes;
    auto r = boxhaven::testing::runCommand("gzip -c -n " + in.string() + " > " +
                                           (dir / "part.gz").string());
    EXPECT_EQ(r.status, 0);
    std::ifstream gz(dir / "part.gz", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(gz), {});
  };
  const std::string whole = gzip(plain);
  // gzip -d accepts members back to back, and ignores what follows the last one.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"one member", whole},
      {"two members", gzip(plain.substr(0, 40000)) + gzip(plain.substr(40000))},
      {"trailing zeros", whole + std::string(1000, '\0')},
  };
  for (const auto& [name, bytes] : good) {
    SCOPED_TRACE(name);
    fs::path file = dir / "layer.gz";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ArchiveReader reader(Format::paxRestricted, Filter::gzip, file);
    WriteEntry e;
    ASSERT_TRUE(reader.next(e));
    EXPECT_EQ(readAll(reader).size(), 70000u);
    ASSERT_TRUE(reader.next(e));
    EXPECT_EQ(readAll(reader).size(), 9000u);
    EXPECT_FALSE(reader.next(e));
  }
  // Damage in the middle of the stream fails the read of the data it hides.
  std::string damaged = whole;
  for (std::size_t i = 2000; i < 2400; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  fs::path file = dir / "damaged.gz";
  std::ofstream(file, std::ios::binary) << damaged;
  EXPECT_THROW(
      {
        ArchiveReader reader(Format::paxRestricted, Filter::gzip, file);
        WriteEntry e;
        while (reader.next(e)) readAll(reader);
      },
      ArchiveError);
}

TEST(ArchiveReaderTest, FailuresEndTheIterationWithAnError) {
  TempDir dir;
  fs::path cut = boxhaven::testing::makeLayer(
      dir, "cut.tar", R"([{"path":"a","size":4000},{"path":"b","size":4000}])", "--truncate 6000");
  ArchiveReader reader(Format::paxRestricted, Filter::none, cut);
  WriteEntry e;
  ASSERT_TRUE(reader.next(e));
  EXPECT_EQ(readAll(reader).size(), 4000u);
  ASSERT_TRUE(reader.next(e));
  EXPECT_THROW(readAll(reader), ArchiveError);
  // No retry of the failed read: the reader stays failed.
  EXPECT_THROW(reader.next(e), ArchiveError);

  EXPECT_THROW(ArchiveReader(Format::paxRestricted, Filter::none, dir / "missing"),
               std::system_error);
  try {
    ArchiveReader(Format::paxRestricted, Filter::gzip, cut);
    ADD_FAILURE() << "opened a plain tar as gzip";
  } catch (const ArchiveError& err) {
    EXPECT_EQ(err.kind(), ArchiveError::Kind::unableToOpenArchive);
    EXPECT_THAT(err.what(), HasSubstr("unable to open the archive, code "));
  }
}

}  // namespace
}  // namespace boxhaven::archive
