// Layer replay end to end: layers made by the test, images built by EXT4Unpacker, judged by
// e2fsck and by a loop mount compared with GNU tar's extraction of the same layers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <stop_token>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "BoxhavenArchive/ArchiveError.h"
#include "BoxhavenEXT4/Formatter.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/BoxhavenEXT4/TestSupport.h"

namespace boxhaven {
namespace {

using testing::debugfs;
using testing::expectFsckClean;
using ::testing::HasSubstr;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kCapacity = 64 << 20;

struct LayerSpec {
  std::string json;
  std::string options;  // make_layer.py options: compression, truncation
};

std::vector<EXT4Unpacker::Layer> toLayers(const std::vector<fs::path>& files) {
  std::vector<EXT4Unpacker::Layer> layers;
  for (const auto& f : files) layers.push_back({f, detectCompression(f)});
  return layers;
}

std::vector<fs::path> makeLayers(const TempDir& dir, const std::vector<LayerSpec>& specs) {
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    files.push_back(
        testing::makeLayer(dir, "layer" + std::to_string(i), specs[i].json, specs[i].options));
  }
  return files;
}

std::string manyFiles(int count) {
  // Grouped by directory, as image layers are.
  std::string json = R"([{"path":"./","type":"dir"},{"path":"usr","type":"dir"})";
  constexpr int kDirs = 30;
  for (int d = 0; d < kDirs; ++d) {
    json += R"(,{"path":"usr/d)" + std::to_string(d) + R"(","type":"dir"})";
    for (int i = d; i < count; i += kDirs) {
      json += R"(,{"path":"usr/d)" + std::to_string(d) + "/f" + std::to_string(i) + R"(","size":)" +
              std::to_string(i % 700) + R"(,"seed":)" + std::to_string(i) + "}";
    }
  }
  return json + "]";
}

std::string deepAndLong() {
  std::string json = R"([{"path":"./","type":"dir"})";
  std::string path;
  for (int i = 0; i < 40; ++i) {
    path += (i ? "/" : "") + std::string("level") + std::to_string(i) + std::string(60, 'x');
    json += R"(,{"path":")" + path + R"(","type":"dir"})";
  }
  json += R"(,{"path":")" + path + R"(/leaf","data":"deep"})";
  json += R"(,{"path":")" + std::string(255, 'n') + R"(","data":"long name"})";
  json += R"(,{"path":"sp ace & ünïcode","data":"utf8"})";
  return json + "]";
}

struct TreeCase {
  std::string name;
  std::vector<LayerSpec> layers;
  std::function<void(const fs::path& image)> extra;  // debugfs checks of what a mount hides
};

std::vector<TreeCase> treeCases() {
  const std::string cap = "0100000200200000000000000000000000000000";  // cap_net_raw, binary
  // user::rw-, user:1000:rw-, group::r--, mask::rw-, other::--- as setxattr takes it.
  const std::string acl =
      "0200000001000600ffffffff02000600e803000004000400ffffffff10000600ffffffff20000000ffffffff";
  return {
      {"metadata",
       {{R"([
          {"path":"./","type":"dir","mode":493,"mtime":1600000000},
          {"path":"bin","type":"dir","mode":493,"uid":0,"gid":0},
          {"path":"bin/ping","size":5000,"mode":2541,"xattrs":{"security.capability":")" +
             cap +
             R"("}},
          {"path":"bin/su","data":"su","mode":3565,"uid":0},
          {"path":"bin/sh","type":"symlink","target":"/bin/busybox"},
          {"path":"tmp","type":"dir","mode":1023},
          {"path":"home","type":"dir"},
          {"path":"home/user","type":"dir","mode":448,"uid":100000,"gid":70000},
          {"path":"home/user/notes","data":"n","uid":100000,"gid":70000,"mode":384,
           "xattrs":{"user.tag":"6869","trusted.t":"00ff00"}},
          {"path":"future","data":"f","mtime":8589934592},
          {"path":"past","data":"p","mtime":-1000000},
          {"path":"nanos","data":"n","mtime":1700000000.987654321},
          {"path":"l59","type":"symlink","target":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
          {"path":"l60","type":"symlink","target":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
          {"path":"empty","data":""},
          {"path":"acl","data":"x","mode":416,"xattrs":{"system.posix_acl_access":")" +
             acl + R"("}},
          {"path":"spill","data":"x","xattrs":{
             "user.first_attribute_name_is_long":"1111111111111111111111111111111111111111",
             "user.second_attribute_name_is_long":"2222222222222222222222222222222222222222",
             "user.third":")" +
             std::string(600, 'a') + R"("}}
         ])",
         ""}},
       [](const fs::path& image) {
         EXPECT_THAT(debugfs(image, "stat /spill"), ::testing::ContainsRegex("File ACL: [1-9]"));
         EXPECT_THAT(debugfs(image, "stat /l59"), HasSubstr("Fast link dest:"));
         EXPECT_THAT(debugfs(image, "stat /l60"), HasSubstr("EXTENTS:"));
       }},
      {"whiteouts and opaque directories across layers",
       {{R"([
          {"path":"./","type":"dir"},
          {"path":"etc","type":"dir","mtime":1600000000},
          {"path":"etc/motd","data":"welcome"},
          {"path":"etc/keep","data":"kept"},
          {"path":"dir","type":"dir","mtime":1600000000},
          {"path":"dir/a","data":"a"},
          {"path":"dir/sub","type":"dir"},
          {"path":"dir/sub/b","data":"b"},
          {"path":"gone","type":"dir"},
          {"path":"gone/x","data":"x"}
         ])",
         ""},
        {R"([
          {"path":"etc","type":"dir","mtime":1600000100},
          {"path":"etc/.wh.motd","data":""},
          {"path":"dir","type":"dir","mtime":1600000100},
          {"path":"dir/.wh..wh..opq","data":""},
          {"path":"dir/c","data":"c"},
          {"path":".wh.gone","data":""},
          {"path":".wh.never-existed","data":""}
         ])",
         "--compression gzip"},
        {R"([
          {"path":"etc","type":"dir","mtime":1600000200},
          {"path":"etc/motd","data":"back again"}
         ])",
         "--compression zstd"}},
       nullptr},
      {"hard links",
       {{R"([
          {"path":"./","type":"dir"},
          {"path":"a","data":"original"},
          {"path":"b","type":"hardlink","target":"a"},
          {"path":"c","type":"hardlink","target":"b"},
          {"path":"x","data":"x-data"},
          {"path":"y","type":"hardlink","target":"./x"},
          {"path":"z","type":"hardlink","target":"x"},
          {"path":"sub","type":"dir"},
          {"path":"sub/far","type":"hardlink","target":"x"},
          {"path":"sym","type":"symlink","target":"a"},
          {"path":"symhl","type":"hardlink","target":"sym"}
         ])",
         ""},
        {R"([
          {"path":"./","type":"dir"},
          {"path":"a","data":"replaced"},
          {"path":".wh.x","data":""},
          {"path":"w","type":"hardlink","target":"y"}
         ])",
         ""}},
       [](const fs::path& image) {
         EXPECT_THAT(debugfs(image, "stat /y"), HasSubstr("Links: 4"));
         EXPECT_THAT(debugfs(image, "stat /a"), HasSubstr("Links: 1"));
       }},
      {"hard links are made in archive order",
       {{R"([
          {"path":"./","type":"dir"},
          {"path":"a","data":"aaaa"},
          {"path":"b","type":"hardlink","target":"a"},
          {"path":"b","data":"new"},
          {"path":"c","data":"old"},
          {"path":"d","type":"hardlink","target":"c"},
          {"path":"c","data":"new"},
          {"path":"e","data":"self"},
          {"path":"e","type":"hardlink","target":"e"},
          {"path":"f","data":"chain"},
          {"path":"g","type":"hardlink","target":"f"},
          {"path":"h","type":"hardlink","target":"g"},
          {"path":"f","data":"replaced"},
          {"path":"i","type":"hardlink","target":"g"}
         ])",
         ""}},
       [](const fs::path& image) {
         EXPECT_THAT(debugfs(image, "cat /b"), HasSubstr("new"));
         EXPECT_THAT(debugfs(image, "cat /d"), HasSubstr("old"));
         EXPECT_THAT(debugfs(image, "stat /a"), HasSubstr("Links: 1"));
         EXPECT_THAT(debugfs(image, "stat /e"), HasSubstr("Links: 1"));
         EXPECT_THAT(debugfs(image, "stat /g"), HasSubstr("Links: 3"));
       }},
      {"paths are cleaned; link targets are only text",
       {{R"([
          {"path":"./p1","data":"1"},
          {"path":"p2/","type":"dir"},
          {"path":"p2//x","data":"2"},
          {"path":"/abs","type":"dir"},
          {"path":"/abs/file","data":"3"},
          {"path":"nul\u0000hidden","data":"a NUL ends the name"},
          {"path":"escape","type":"symlink","target":"../../../../etc/shadow"},
          {"path":"abs-escape","type":"symlink","target":"/../../etc/shadow"}
         ])",
         ""}},
       nullptr},
      {"special files are left out",
       {{R"([
          {"path":"./","type":"dir"},
          {"path":"dev","type":"dir","mtime":1600000000},
          {"path":"dev/null","type":"chr"},
          {"path":"dev/sda","type":"blk"},
          {"path":"dev/initctl","type":"fifo"},
          {"path":"dev/real","data":"kept"}
         ])",
         ""}},
       nullptr},
      {"deep paths and long names", {{deepAndLong(), "--compression gzip"}}, nullptr},
      {"many small files", {{manyFiles(3000), "--compression zstd"}}, nullptr},
      {"empty layer", {{"[]", ""}}, nullptr},
  };
}

TEST(UnpackTest, ImagesMatchTarExtraction) {
  if (!testing::canLoopMount()) GTEST_SKIP() << "needs root and loop devices";
  for (const auto& c : treeCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<fs::path> files = makeLayers(dir, c.layers);
    fs::path image = dir / "rootfs.ext4";
    EXT4Unpacker(kCapacity, std::nullopt).unpack(toLayers(files), image);
    expectFsckClean(image);
    testing::expectSameTreeAsTar(image, files);
    EXPECT_THAT(debugfs(image, "stat /lost+found"), HasSubstr("Inode: 11 "));
    if (c.extra) c.extra(image);
  }
}

TEST(UnpackTest, EquivalentSpellingsLandOnOnePath) {
  if (!testing::canLoopMount()) GTEST_SKIP() << "needs root and loop devices";
  TempDir dir;
  // GNU tar refuses ".." in member names, so this case is checked directly.
  std::vector<fs::path> files = makeLayers(dir, {{R"([
      {"path":"./a","type":"dir","mode":448},
      {"path":"a","type":"dir","mode":456},
      {"path":"a/.","type":"dir","mode":488},
      {"path":"d/./e/../f","data":"4"},
      {"path":"d/e/../../d/g","data":"5"}
     ])",
                                                  ""}});
  fs::path image = dir / "img.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(toLayers(files), image);
  expectFsckClean(image);
  testing::LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  struct stat st {};
  ASSERT_EQ(::stat((m.point() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040750u);  // the last of the three spellings wins
  EXPECT_TRUE(fs::is_regular_file(m.point() / "d/f"));
  EXPECT_TRUE(fs::is_regular_file(m.point() / "d/g"));
  EXPECT_FALSE(fs::exists(m.point() / "d/e"));
}

struct HostileCase {
  std::string name;
  std::vector<LayerSpec> layers;
  std::string message;  // the error's printed form contains this
};

std::vector<HostileCase> hostileCases() {
  const std::string file5000 = R"({"path":"f","size":5000})";
  return {
      {"dot-dot",
       {{R"([{"path":"../escape","data":"x"}])", ""}},
       "'../escape' attempts to traverse above the image root"},
      {"dot-dot inside",
       {{R"([{"path":"a/../../escape","data":"x"}])", ""}},
       "'a/../../escape' attempts to traverse above the image root"},
      {"hard link out of the root",
       {{R"([{"path":"l","type":"hardlink","target":"../../etc/passwd"}])", ""}},
       "'../../etc/passwd' attempts to traverse above the image root"},
      {"hard link cycle",
       {{R"([{"path":"b","type":"hardlink","target":"c"},
             {"path":"c","type":"hardlink","target":"b"}])",
         ""}},
       "circular links found"},
      {"hard link to itself",
       {{R"([{"path":"s","type":"hardlink","target":"s"}])", ""}},
       "circular links found"},
      {"hard link to nothing",
       {{R"([{"path":"l","type":"hardlink","target":"missing"}])", ""}},
       "/missing not found"},
      {"hard link to a directory",
       {{R"([{"path":"d","type":"dir"},{"path":"l","type":"hardlink","target":"d"}])", ""}},
       "cannot create hard links to directory target: /d"},
      {"name over 255 bytes",
       {{R"([{"path":")" + std::string(256, 'n') + R"(","data":"x"}])", ""}},
       "is an invalid name"},
      {"bare whiteout", {{R"([{"path":"d/.wh.","data":""}])", ""}}, "'.wh.' is an invalid name"},
      {"size larger than the data",
       {{R"([{"path":"f","data":"short","declared_size":8589934591}])", ""}},
       "failed to extract archive"},
      {"truncated data", {{"[" + file5000 + "]", "--truncate 2000"}}, "failed to extract archive"},
      {"truncated gzip",
       {{"[" + file5000 + "]", "--compression gzip --truncate 600"}},
       "unable to open the archive, code -30"},
      {"truncated zstd",
       {{"[" + file5000 + "]", "--compression zstd --truncate 300"}},
       "failed to detect format from archive."},
      {"xattr too large for its block",
       {{R"([{"path":"f","data":"x","xattrs":{"user.big":")" + std::string(9000, 'a') + R"("}}])",
         ""}},
       "cannot fit xattr for inode 12"},
      {"second layer fails after the first",
       {{R"([{"path":"ok","data":"fine"}])", ""}, {R"([{"path":"../bad","data":"x"}])", ""}},
       "'../bad' attempts to traverse above the image root"},
  };
}

TEST(UnpackTest, HostileArchivesEndInTheirErrors) {
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<fs::path> files = makeLayers(dir, c.layers);
    fs::path image = dir / "rootfs.ext4";
    try {
      EXT4Unpacker(kCapacity, std::nullopt).unpack(toLayers(files), image);
      ADD_FAILURE() << "unpack succeeded";
    } catch (const std::exception& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.message));
    }
    // What was replayed before the failure is still a consistent filesystem.
    ASSERT_TRUE(fs::exists(image));
    expectFsckClean(image);
  }
}

TEST(UnpackTest, GarbageAndCorruptLayers) {
  struct Case {
    std::string name;
    std::string bytes;
    archive::Filter filter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an archive", std::string(3000, 'g'), archive::Filter::none,
       "unable to open the archive, code -30: Unrecognized archive format"},
      {"zstd magic then garbage", std::string("\x28\xb5\x2f\xfd", 4) + std::string(500, '\x07'),
       archive::Filter::zstd, "failed to detect format from archive."},
      {"gzip magic then garbage", std::string("\x1f\x8b\x08\x00", 4) + std::string(500, '\x07'),
       archive::Filter::gzip, "unable to open the archive, code -30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path layer = dir / "layer";
    std::ofstream(layer, std::ios::binary) << c.bytes;
    fs::path image = dir / "rootfs.ext4";
    try {
      EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, c.filter, image);
      ADD_FAILURE() << "unpack succeeded";
    } catch (const std::exception& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.message));
    }
    expectFsckClean(image);
  }
}

TEST(UnpackTest, RefusesAnExistingFile) {
  TempDir dir;
  fs::path layer = testing::makeLayer(dir, "l.tar", R"([{"path":"a","data":"x"}])");
  fs::path image = dir / "rootfs.ext4";
  std::ofstream(image) << "precious";
  try {
    EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, archive::Filter::none, image);
    ADD_FAILURE() << "overwrote";
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::exists));
    EXPECT_EQ(e.message(), "block device already exists at " + image.string());
  }
  std::ifstream in(image);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  // A dangling symbolic link counts as something there: it would be followed otherwise.
  fs::create_symlink(dir / "nowhere", dir / "dangling.ext4");
  EXPECT_THROW(EXT4Unpacker(kCapacity, std::nullopt)
                   .unpack(layer, archive::Filter::none, dir / "dangling.ext4"),
               BoxhavenError);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(UnpackTest, ProgressReportsTotalsFirstThenEachEntry) {
  TempDir dir;
  std::vector<fs::path> files = makeLayers(
      dir, {{R"([{"path":"d","type":"dir"},{"path":"d/a","size":1000},{"path":"d/b","size":24},
                 {"path":"d/h","type":"hardlink","target":"d/a"},{"path":"p","type":"fifo"}])",
             ""},
            {R"([{"path":"d/.wh.b","data":""},{"path":"e","size":100}])", "--compression gzip"}});
  std::vector<std::vector<archive::ProgressEvent>> calls;
  EXT4Unpacker(kCapacity, std::nullopt)
      .unpack(toLayers(files), dir / "img.ext4",
              [&](const std::vector<archive::ProgressEvent>& events) { calls.push_back(events); });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0],
            (std::vector<archive::ProgressEvent>{archive::ProgressEvent::addTotalSize(1124),
                                                 archive::ProgressEvent::addTotalItems(7)}));
  std::int64_t items = 0, size = 0;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    for (const auto& e : calls[i]) {
      if (e.kind == archive::ProgressEvent::Kind::addItems) items += e.value;
      if (e.kind == archive::ProgressEvent::Kind::addSize) size += e.value;
    }
  }
  EXPECT_EQ(items, 7);
  EXPECT_EQ(size, 1124);
  expectFsckClean(dir / "img.ext4");
}

TEST(UnpackTest, CancellationStopsTheReplay) {
  TempDir dir;
  fs::path layer = testing::makeLayer(dir, "l.tar", R"([{"path":"a","data":"x"}])");
  std::stop_source source;
  source.request_stop();
  try {
    EXT4Unpacker(kCapacity, std::nullopt)
        .unpack(layer, archive::Filter::none, dir / "img.ext4", source.get_token());
    ADD_FAILURE() << "not cancelled";
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::cancelled));
  }
}

TEST(UnpackTest, CompressionIsDetectedFromTheFirstBytes) {
  TempDir dir;
  const std::string json = R"([{"path":"a","data":"x"}])";
  EXPECT_EQ(detectCompression(testing::makeLayer(dir, "n", json)), archive::Filter::none);
  EXPECT_EQ(detectCompression(testing::makeLayer(dir, "g", json, "--compression gzip")),
            archive::Filter::gzip);
  EXPECT_EQ(detectCompression(testing::makeLayer(dir, "z", json, "--compression zstd")),
            archive::Filter::zstd);
}

TEST(UnpackTest, CommandLineBuildsAndRefusesToOverwrite) {
  const std::string tool = std::string(CORVEX_BINARY_DIR) + "/bin/boxhaven";
  if (!fs::exists(tool)) GTEST_SKIP() << "boxhaven tool not built";
  TempDir dir;
  std::vector<fs::path> files =
      makeLayers(dir, {{R"([{"path":"./","type":"dir"},{"path":"etc","type":"dir"},
                            {"path":"etc/motd","data":"hi"}])",
                        "--compression gzip"},
                       {R"([{"path":"etc","type":"dir"},{"path":"etc/.wh.motd","data":""},
                            {"path":"etc/issue","data":"Debian"}])",
                        "--compression zstd"}});
  fs::path image = dir / "out.ext4";
  auto r = testing::runCommand(tool + " ext4 build --out " + image.string() +
                               " --capacity 67108864 --journal " + files[0].string() + " " +
                               files[1].string());
  EXPECT_EQ(r.status, 0) << r.output;
  expectFsckClean(image);
  EXPECT_THAT(debugfs(image, "stat <8>"), HasSubstr("Type: regular"));
  if (testing::canLoopMount()) testing::expectSameTreeAsTar(image, files);

  r = testing::runCommand(tool + " ext4 build --out " + image.string() + " " + files[0].string());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("exists: \"block device already exists at " + image.string()));
  r = testing::runCommand(tool + " ext4 build " + files[0].string());
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.output, HasSubstr("--out is required"));
  r = testing::runCommand(tool + " ext4 build --out " + (dir / "x").string() + " --capacity lots " +
                          files[0].string());
  EXPECT_EQ(r.status, 2);
}

// Runs `setup` in a fresh source folder, then GNU tar there with `tarOptions` into `name`,
// archiving `members`.
fs::path gnuTarLayer(const TempDir& dir, const std::string& name, const std::string& setup,
                     const std::string& tarOptions, const std::string& members = "*") {
  const fs::path src = dir / (name + ".src");
  fs::create_directories(src);
  const fs::path out = dir / name;
  auto r =
      testing::runCommand("cd " + testing::shellQuote(src.string()) + " && " + setup + " && tar " +
                          tarOptions + " -cf " + testing::shellQuote(out.string()) + " " + members);
  if (r.status != 0) throw std::runtime_error("making " + name + ": " + r.output);
  return out;
}

std::uint64_t allocatedBytes(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("stat " + file.string());
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(UnpackTest, SparseFilesKeepTheirSizeAndHoles) {
  // Holes only; data in the middle; data at the very end; a hole over 16 GiB.
  const std::string files =
      "truncate -s 1M holes && "
      "truncate -s 1M middle && printf middle | dd of=middle bs=1 seek=524288 conv=notrunc "
      "2>/dev/null && "
      "truncate -s 100000 tail && printf end | dd of=tail bs=1 seek=99997 conv=notrunc "
      "2>/dev/null && "
      "truncate -s 20G huge && printf x | dd of=huge bs=1 seek=12345678 conv=notrunc 2>/dev/null";
  struct Case {
    std::string name;
    std::string tarOptions;
  };
  const std::vector<Case> cases = {
      {"pax 1.0", "--sparse --format=pax"},
      {"pax 0.1", "--sparse --format=pax --sparse-version=0.1"},
      {"GNU old-style", "--sparse --format=gnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path layer = gnuTarLayer(dir, "sparse.tar", files, c.tarOptions);
    ASSERT_LT(fs::file_size(layer), 100000u) << "tar did not write sparse entries";
    const fs::path image = dir / "rootfs.ext4";
    EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, archive::Filter::none, image);
    expectFsckClean(image);
    EXPECT_THAT(debugfs(image, "stat /holes"), HasSubstr("Size: 1048576\n"));
    EXPECT_THAT(debugfs(image, "stat /holes"), HasSubstr("Blockcount: 0\n"));
    EXPECT_THAT(debugfs(image, "stat /middle"), HasSubstr("Blockcount: 1\n"));
    EXPECT_THAT(debugfs(image, "stat /tail"), HasSubstr("Size: 100000\n"));
    EXPECT_THAT(debugfs(image, "stat /huge"), HasSubstr("Size: 21474836480\n"));
    EXPECT_LE(fs::file_size(image), 128u << 20);  // the capacity, in whole groups
    EXPECT_LT(allocatedBytes(image), 8u << 20);
    if (!testing::canLoopMount()) continue;
    testing::LoopMount m(image);
    ASSERT_TRUE(m.mounted()) << m.error();
    std::ifstream in(m.point() / "middle", std::ios::binary);
    std::string middle(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(middle.size(), 1048576u);
    EXPECT_EQ(middle.substr(524288, 6), "middle");
    EXPECT_EQ(std::count(middle.begin(), middle.end(), '\0'), 1048576 - 6);
    EXPECT_EQ(allocatedBytes(m.point() / "holes"), 0u);
    EXPECT_EQ(fs::file_size(m.point() / "huge"), std::uint64_t{20} << 30);
    // The rest (the smaller files whole, modes, times) as GNU tar extracts it; the huge file
    // is left out of that, as reading it through would take minutes.
    const fs::path small = gnuTarLayer(dir, "small.tar", files + " && rm huge", c.tarOptions);
    const fs::path smallImage = dir / "small.ext4";
    EXT4Unpacker(kCapacity, std::nullopt).unpack(small, archive::Filter::none, smallImage);
    testing::expectSameTreeAsTar(smallImage, {small});
  }
}

TEST(UnpackTest, ZerosTakeNoSpaceInTheImage) {
  TempDir dir;
  // 512 MiB of zeros in a file that is not sparse in the archive, with a little data between.
  const fs::path layer = dir / "zeros.tar.gz";
  auto r = testing::runCommand(
      "cd " + testing::shellQuote(dir.path().string()) +
      " && mkdir src && head -c 268435456 /dev/zero > src/z && printf data >> src/z"
      " && head -c 268435456 /dev/zero >> src/z && tar -C src -czf zeros.tar.gz z && rm -r src");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path image = dir / "rootfs.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, archive::Filter::gzip, image);
  expectFsckClean(image);
  EXPECT_THAT(debugfs(image, "stat /z"), HasSubstr("Size: 536870916\n"));
  EXPECT_THAT(debugfs(image, "stat /z"), HasSubstr("Blockcount: 1\n"));  // the block of "data"
  EXPECT_LE(fs::file_size(image), 128u << 20);
  EXPECT_LT(allocatedBytes(image), 8u << 20);
  if (!testing::canLoopMount()) return;
  testing::LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  std::ifstream in(m.point() / "z", std::ios::binary);
  in.seekg(268435456 - 2);
  std::string around(8, 'x');
  in.read(around.data(), 8);
  EXPECT_EQ(around, std::string("\0\0data\0\0", 8));
}

TEST(UnpackTest, AnImagePastItsCeilingStopsAndIsRemoved) {
  TempDir dir;
  // 40 MB that do not compress, against a 16 MiB floor and a 32 MiB ceiling.
  const fs::path layer =
      testing::makeLayer(dir, "big.tar", R"([{"path":"a","size":20000000,"seed":1},
                                             {"path":"b","size":20000000,"seed":2}])");
  const fs::path image = dir / "rootfs.ext4";
  EXT4Unpacker unpacker(16 << 20, std::nullopt);
  unpacker.maxImageSize = 32 << 20;
  try {
    unpacker.unpack(layer, archive::Filter::none, image);
    ADD_FAILURE() << "built past the ceiling";
  } catch (const ext4::Formatter::Error& e) {
    EXPECT_EQ(e.kind(), ext4::Formatter::Error::Kind::imageTooLarge);
    EXPECT_STREQ(e.what(), "the image would grow past its limit of 33554432 bytes");
  }
  EXPECT_FALSE(fs::exists(image));
  // The same layer fits under the default ceiling, and a floor above the ceiling is kept.
  EXT4Unpacker(16 << 20, std::nullopt).unpack(layer, archive::Filter::none, image);
  expectFsckClean(image);
  EXT4Unpacker over(64 << 20, std::nullopt);
  over.maxImageSize = 32 << 20;
  over.unpack(layer, archive::Filter::none, dir / "over.ext4");
  expectFsckClean(dir / "over.ext4");
}

TEST(UnpackTest, DeepPathsAndLongLinkChainsAreBuilt) {
  if (!testing::canLoopMount()) GTEST_SKIP() << "needs root and loop devices";
  constexpr int kDepth = 20000;
  constexpr int kLinks = 20000;
  TempDir dir;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "d/";
  // One entry makes every level; a chain l1 -> l0, l2 -> l1, ...; the same chain written
  // backwards, each link waiting for the next entry.
  std::string json = R"([{"path":")" + deep + R"(leaf","data":"bottom"},{"path":"l0","data":"x"})";
  for (int i = 1; i < kLinks; ++i) {
    json += R"(,{"path":"l)" + std::to_string(i) + R"(","type":"hardlink","target":"l)" +
            std::to_string(i - 1) + R"("})";
  }
  for (int i = kLinks - 1; i > 0; --i) {
    json += R"(,{"path":"r)" + std::to_string(i) + R"(","type":"hardlink","target":"r)" +
            std::to_string(i - 1) + R"("})";
  }
  json += R"(,{"path":"r0","data":"y"}])";
  const fs::path layer = testing::makeLayer(dir, "shapes.tar", json);
  const fs::path image = dir / "rootfs.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, archive::Filter::none, image);
  expectFsckClean(image);
  EXPECT_THAT(debugfs(image, "stat /l0"), HasSubstr("Links: " + std::to_string(kLinks)));
  EXPECT_THAT(debugfs(image, "stat /r0"), HasSubstr("Links: " + std::to_string(kLinks)));
  testing::LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  int fd = ::open(m.point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0) << "a level is missing";
  int leaf = ::openat(fd, "leaf", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  ASSERT_GE(leaf, 0);
  char buf[16] = {};
  EXPECT_EQ(::read(leaf, buf, sizeof(buf)), 6);
  ::close(leaf);
  EXPECT_STREQ(buf, "bottom");
}

TEST(UnpackTest, AFileArchivedTwiceIsALinkToItself) {
  TempDir dir;
  // GNU tar writes the second "a" as a hard link to the first.
  const fs::path layer = gnuTarLayer(dir, "twice.tar", "printf once > a", "", "a a");
  const fs::path image = dir / "rootfs.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, archive::Filter::none, image);
  expectFsckClean(image);
  EXPECT_THAT(debugfs(image, "stat /a"), HasSubstr("Links: 1"));
  EXPECT_THAT(debugfs(image, "cat /a"), HasSubstr("once"));
  if (testing::canLoopMount()) testing::expectSameTreeAsTar(image, {layer});
}

TEST(UnpackTest, AttributesKeepOneSystemDataAndTextAclsBecomeBinary) {
  if (!testing::canLoopMount()) GTEST_SKIP() << "needs root and loop devices";
  TempDir dir;
  // The same ACL as the binary one of the tree cases (user::rw-, user:1000:rw-, group::r--,
  // mask::rw-, other::---), here as text, and a default ACL on a directory.
  const std::string access =
      "0200000001000600ffffffff02000600e803000004000400ffffffff10000600ffffffff20000000ffffffff";
  const std::string defaults =
      "0200000001000700ffffffff04000500ffffffff08000500e903000010000500ffffffff20000000ffffffff";
  const fs::path layer = dir / "acl.tar";
  const fs::path maker = dir / "make.py";
  std::ofstream(maker) << R"PY(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    f = tarfile.TarInfo("f"); f.mode = 0o660; f.size = 1
    f.pax_headers = {"SCHILY.acl.access": "user::rw-,user:1000:rw-,group::r--,mask::rw-,other::---",
                     "SCHILY.xattr.system.data": "abcd", "SCHILY.xattr.user.x": "y"}
    t.addfile(f, io.BytesIO(b"x"))
    d = tarfile.TarInfo("d"); d.type = tarfile.DIRTYPE; d.mode = 0o755
    d.pax_headers = {"SCHILY.acl.default": "user::rwx,group::r-x,group:1001:r-x,mask::r-x,other::---"}
    t.addfile(d)
)PY";
  auto r = testing::runCommand("python3 " + testing::shellQuote(maker.string()) + " " +
                               testing::shellQuote(layer.string()));
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path image = dir / "rootfs.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(layer, archive::Filter::none, image);
  expectFsckClean(image);
  const std::string list = debugfs(image, "ea_list /f");
  std::size_t count = 0;
  for (std::size_t at = list.find("system.data"); at != std::string::npos;
       at = list.find("system.data", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << list;
  testing::LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  auto hexAttr = [](const fs::path& p, const char* name) {
    std::string value(256, '\0');
    ssize_t n = ::lgetxattr(p.c_str(), name, value.data(), value.size());
    if (n < 0) return std::string("(none)");
    std::string hex;
    for (ssize_t i = 0; i < n; ++i) {
      char b[3];
      std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(value[i]));
      hex += b;
    }
    return hex;
  };
  EXPECT_EQ(hexAttr(m.point() / "f", "system.posix_acl_access"), access);
  EXPECT_EQ(hexAttr(m.point() / "f", "user.x"), "79");
  EXPECT_EQ(hexAttr(m.point() / "d", "system.posix_acl_default"), defaults);
  struct stat st {};
  ASSERT_EQ(::stat((m.point() / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);  // the group bits are the mask's
}

TEST(UnpackTest, CommandLineRemovesTheImageOfAFailedBuild) {
  const std::string tool = std::string(CORVEX_BINARY_DIR) + "/bin/boxhaven";
  if (!fs::exists(tool)) GTEST_SKIP() << "boxhaven tool not built";
  TempDir dir;
  const fs::path bad = testing::makeLayer(dir, "bad.tar", R"([{"path":"ok","data":"x"},
                                                              {"path":"../bad","data":"x"}])");
  const fs::path image = dir / "out.ext4";
  auto r = testing::runCommand(tool + " ext4 build --out " + image.string() +
                               " --capacity 67108864 " + bad.string());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("'../bad' attempts to traverse above the image root"));
  EXPECT_FALSE(fs::exists(image));
}

}  // namespace
}  // namespace boxhaven
