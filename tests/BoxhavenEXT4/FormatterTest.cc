// The formatter on its own: layout facts checked with debugfs, every image checked by e2fsck,
// and the tree checked through a loop mount.
#include "BoxhavenEXT4/Formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <system_error>

#include "BoxhavenEXT4/FileXattrsState.h"
#include "tests/BoxhavenEXT4/TestSupport.h"

namespace boxhaven::ext4 {
namespace {

using testing::debugfs;
using testing::expectFsckClean;
using ::testing::HasSubstr;
using testing::LoopMount;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint16_t kDir = 0x4000;
constexpr std::uint16_t kFile = 0x8000;
constexpr std::uint16_t kLink = 0xA000;

/// Contents from memory.
class StringStream : public InputStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  std::size_t read(std::span<std::byte> buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

/// `blocks` blocks, each filled with its own index plus one as 32-bit words (never a block of
/// zeros, which would be left as a hole); checkable without a copy.
class PatternStream : public InputStream {
 public:
  explicit PatternStream(std::uint64_t blocks) : total_(blocks * 4096) {}
  std::size_t read(std::span<std::byte> buffer) override {
    std::size_t n = std::min<std::uint64_t>(buffer.size(), total_ - pos_);
    for (std::size_t i = 0; i < n; i += 4) {
      auto word = static_cast<std::uint32_t>((pos_ + i) / 4096 + 1);
      std::memcpy(buffer.data() + i, &word, std::min<std::size_t>(4, n - i));
    }
    pos_ += n;
    return n;
  }

 private:
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

void addFile(Formatter& f, const std::string& path, const std::string& data,
             std::uint16_t perm = 0644) {
  StringStream s(data);
  f.create(path, std::nullopt, kFile | perm, FileTimestamps(), &s);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FormatterTest, EmptyImageHasRootAndLostFoundInOneGroup) {
  TempDir dir;
  auto image = dir / "empty.ext4";
  Formatter(image, 4096, 64 * kMiB).close();
  expectFsckClean(image);
  EXPECT_THAT(debugfs(image, "stat /lost+found"), HasSubstr("Inode: 11 "));
  EXPECT_THAT(debugfs(image, "stat /lost+found"), HasSubstr("Links: 2"));
  EXPECT_THAT(debugfs(image, "stat /"), HasSubstr("Links: 3"));
  std::string stats = debugfs(image, "stats");
  EXPECT_THAT(stats, HasSubstr("Block count:              32768\n"));
  EXPECT_THAT(stats, HasSubstr("Inode size:\t          256"));
  EXPECT_THAT(stats, HasSubstr("Filesystem features:      ext_attr sparse_super2 filetype extent "
                               "flex_bg large_file huge_file extra_isize"));
  EXPECT_EQ(std::filesystem::file_size(image), 128 * kMiB);
}

TEST(FormatterTest, TimestampEncoding) {
  struct Case {
    Timestamp in;
    std::uint32_t low, extra;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 0, 0},
      {{1700000000, 5}, 1700000000u, 5u << 2},
      {{-1, 0}, 0xFFFFFFFFu, 0},
      {{std::int64_t{1} << 31, 0}, 0x80000000u, 1},  // 2038
      {{std::int64_t{1} << 33, 0}, 0, 2},
      {{-(std::int64_t{1} << 31) - 1, 0}, 0x80000000u, 0},  // before the range
      {{15032385536, 0}, 0xFFFFFFFFu, 3},                   // after the range
      {{10, 2000000000}, 10, 999999999u << 2},              // nanoseconds capped
  };
  for (const auto& c : cases) {
    auto [low, extra] = encodeTimestamp(c.in);
    EXPECT_EQ(low, c.low) << c.in.seconds;
    EXPECT_EQ(extra, c.extra) << c.in.seconds;
  }
}

TEST(FormatterTest, ErrorsCarryTheirMessagesAndLeaveAConsistentImage) {
  struct Case {
    std::string name;
    std::function<void(Formatter&)> act;
    Formatter::Error::Kind kind;
    std::string message;
  };
  const std::string longName(256, 'n');
  const std::vector<Case> cases = {
      {"dir over file",
       [](Formatter& f) {
         addFile(f, "/a", "x");
         f.create("/a", std::nullopt, kDir | 0755);
       },
       Formatter::Error::Kind::notDirectory, "/a is not a directory"},
      {"file over dir",
       [](Formatter& f) {
         f.create("/d", std::nullopt, kDir | 0755);
         addFile(f, "/d/inner", "x");
         addFile(f, "/d", "x");
       },
       Formatter::Error::Kind::notFile, "/d is not a file"},
      {"whiteout of a file as a directory",
       [](Formatter& f) {
         addFile(f, "/a", "x");
         f.unlink("/a", true);
       },
       Formatter::Error::Kind::notDirectory, "/a is not a directory"},
      {"hard link to nothing", [](Formatter& f) { f.link("/l", "/missing"); },
       Formatter::Error::Kind::notFound, "/missing not found"},
      {"hard link to a directory",
       [](Formatter& f) {
         f.create("/d", std::nullopt, kDir | 0755);
         f.link("/l", "/d");
       },
       Formatter::Error::Kind::cannotCreateHardlinksToDirTarget,
       "cannot create hard links to directory target: /d"},
      {"name of 256 bytes", [&](Formatter& f) { addFile(f, "/" + longName, "x"); },
       Formatter::Error::Kind::invalidName, "'" + longName + "' is an invalid name"},
      {"empty symlink target", [](Formatter& f) { f.create("/s", std::string(), kLink | 0777); },
       Formatter::Error::Kind::invalidLink, "'/s' is an invalid link"},
      {"fifo", [](Formatter& f) { f.create("/p", std::nullopt, 0x1000 | 0644); },
       Formatter::Error::Kind::unsupportedFiletype, "file type not supported"},
      {"file at the root", [](Formatter& f) { addFile(f, "/", "x"); },
       Formatter::Error::Kind::unsupportedFiletype, "file type not supported"},
      {"too many subdirectories",
       [](Formatter& f) {
         f.create("/many", std::nullopt, kDir | 0755);
         for (int i = 0; i < 65000; ++i) {
           f.create("/many/" + std::to_string(i), std::nullopt, kDir | 0755);
         }
       },
       Formatter::Error::Kind::maximumLinksExceeded,
       "maximum links exceeded for path: /many/64998"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto image = dir / "e.ext4";
    {
      Formatter f(image, 4096, 64 * kMiB);
      try {
        c.act(f);
        ADD_FAILURE() << "no error";
      } catch (const Formatter::Error& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      f.close();
    }
    expectFsckClean(image);
  }
}

TEST(FormatterTest, OpeningAndClosingErrors) {
  TempDir dir;
  auto expectError = [](const std::function<void()>& act, const std::string& message) {
    try {
      act();
      ADD_FAILURE() << "no error, expected " << message;
    } catch (const Formatter::Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  // Smaller blocks are valid ext4 but not in this layout: refused instead of written broken.
  expectError([&] { Formatter(dir / "a", 1024, 64 * kMiB); },
              "invalid block size 1024: must be 1024, 2048, or 4096");
  expectError([&] { Formatter(dir / "a", 2048, 64 * kMiB); },
              "invalid block size 2048: must be 1024, 2048, or 4096");
  expectError([&] { Formatter(dir / "a", 3000, 64 * kMiB); },
              "invalid block size 3000: must be 1024, 2048, or 4096");
  expectError([&] { Formatter(dir / "a", 4096, (std::uint64_t{1} << 32) * 4096 + 4096); },
              "cannot set filesystem size to 17592186048512 bytes");
  expectError([&] { Formatter(dir / "no" / "such" / "x.ext4", 4096, 64 * kMiB); },
              (dir / "no" / "such" / "x.ext4").string() + " not found");
  expectError(
      [&] {
        Formatter f(dir / "j", 4096, 64 * kMiB, JournalConfig{1023 * 4096, std::nullopt});
        f.close();
      },
      "requested journal size 4190208 bytes is too small; minimum is 1024 blocks "
      "(JBD2_MIN_JOURNAL_BLOCKS)");
}

TEST(FormatterTest, ExtendedAttributeErrors) {
  struct Case {
    Xattrs xattrs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"user.big", std::string(5000, 'v')}}, "cannot fit xattr for inode 12"},
      {{{"user.", "v"}}, "invalid extended attribute"},
      {{{"user.caf\xc3\xa9", "v"}}, "extended attribute name contains non-ASCII bytes"},
      {{{"system.posix_acl_access", "not an acl"}}, "invalid extended attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    auto image = dir / "x.ext4";
    {
      Formatter f(image, 4096, 64 * kMiB);
      StringStream s("data");
      try {
        f.create("/f", std::nullopt, kFile | 0644, FileTimestamps(), &s, 0, 0, &c.xattrs);
        ADD_FAILURE() << "no error";
      } catch (const FileXattrsState::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      f.close();
    }
    expectFsckClean(image);
  }
}

TEST(FormatterTest, XattrPlacementFillsTheInodeThenTheBlock) {
  FileXattrsState state(12, 4096);
  state.add(ExtendedAttribute::fromFullName("system.data", {}));
  EXPECT_FALSE(state.needsBlock());
  state.add(ExtendedAttribute::fromFullName("user.a", std::string(40, 'a')));  // 16+4+40 = 60
  EXPECT_FALSE(state.needsBlock());
  state.add(ExtendedAttribute::fromFullName("user.b", std::string(8, 'b')));  // 28: 88 > 88-?
  EXPECT_TRUE(state.needsBlock());
  auto a = ExtendedAttribute::fromFullName("security.capability", "x");
  EXPECT_EQ(a.index, 6);
  EXPECT_EQ(a.name, "capability");
  auto acl = ExtendedAttribute::fromFullName(
      "system.posix_acl_default", std::string("\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff", 12));
  EXPECT_EQ(acl.index, 3);
  EXPECT_EQ(acl.name, "");
  EXPECT_EQ(acl.value, std::string("\x01\0\0\0\x01\0\x06\0", 8));  // on-disk form: no id
}

TEST(FormatterTest, TreeOperationsAsMounted) {
  if (!testing::canLoopMount()) GTEST_SKIP() << "needs root and loop devices";
  TempDir dir;
  auto image = dir / "tree.ext4";
  {
    Formatter f(image, 4096, 64 * kMiB);
    // Missing parents appear as 0755 directories owned like their parent.
    addFile(f, "/a/b/c/file", "deep");
    // A directory entry for an existing directory keeps its children and takes the new mode.
    f.create("/a", std::nullopt, kDir | 0700, FileTimestamps(), nullptr, 7, 8);
    // A file replaces a file; a symlink replaces a directory tree; a directory a symlink.
    addFile(f, "/r", "old");
    addFile(f, "/r", "new");
    f.create("/t", std::nullopt, kDir | 0755);
    addFile(f, "/t/x", std::string(10000, 'x'));
    f.create("/t", std::string("/target"), kLink | 0777);
    f.create("/s", std::string("elsewhere"), kLink | 0777);
    f.create("/s", std::nullopt, kDir | 0750);
    // Whiteout of a directory empties it and keeps it.
    f.create("/w", std::nullopt, kDir | 0711);
    addFile(f, "/w/1", "1");
    f.create("/w/sub", std::nullopt, kDir | 0755);
    addFile(f, "/w/sub/2", "2");
    f.unlink("/w", true);
    // A name survives when the name it was linked to goes.
    addFile(f, "/orig", "shared");
    f.link("/second", "/orig");
    f.link("/third", "/second");
    f.unlink("/orig");
    f.unlink("/absent");
    f.close();
  }
  expectFsckClean(image);
  LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  auto st = [&](const std::string& p) {
    struct stat s {};
    EXPECT_EQ(::lstat((m.point() / p).c_str(), &s), 0) << p;
    return s;
  };
  EXPECT_EQ(st("a").st_mode, 040700u);
  EXPECT_EQ(st("a").st_uid, 7u);
  EXPECT_EQ(st("a/b").st_mode, 040755u);
  EXPECT_EQ(st("a/b/c").st_mode, 040755u);
  EXPECT_EQ(readFile(m.point() / "a/b/c/file"), "deep");
  EXPECT_EQ(readFile(m.point() / "r"), "new");
  EXPECT_TRUE(S_ISLNK(st("t").st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(m.point() / "t"), "/target");
  EXPECT_EQ(st("s").st_mode, 040750u);
  EXPECT_EQ(st("w").st_mode, 040711u);
  EXPECT_TRUE(std::filesystem::is_empty(m.point() / "w"));
  EXPECT_FALSE(std::filesystem::exists(m.point() / "orig"));
  EXPECT_EQ(readFile(m.point() / "second"), "shared");
  EXPECT_EQ(st("second").st_ino, st("third").st_ino);
  EXPECT_EQ(st("second").st_nlink, 2u);
}

TEST(FormatterTest, SymlinkTargetsOf59And60Bytes) {
  TempDir dir;
  auto image = dir / "links.ext4";
  const std::string t59(59, 'a');
  const std::string t60(60, 'b');
  {
    Formatter f(image, 4096, 64 * kMiB);
    f.create("/l59", t59, kLink | 0777);
    f.create("/l60", t60, kLink | 0777);
    f.close();
  }
  expectFsckClean(image);
  EXPECT_THAT(debugfs(image, "stat /l59"), HasSubstr("Fast link dest: \"" + t59 + "\""));
  std::string slow = debugfs(image, "stat /l60");
  EXPECT_THAT(slow, HasSubstr("EXTENTS:"));
  EXPECT_THAT(slow, HasSubstr("Blockcount: 1"));  // huge-file inodes count whole blocks
  if (!testing::canLoopMount()) return;
  LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  EXPECT_EQ(std::filesystem::read_symlink(m.point() / "l59"), t59);
  EXPECT_EQ(std::filesystem::read_symlink(m.point() / "l60"), t60);
}

TEST(FormatterTest, FileOverFourFullExtentsGetsADepthOneTree) {
  TempDir dir;
  auto image = dir / "big.ext4";
  const std::uint64_t blocks = 4 * 32768 + 1;
  {
    Formatter f(image, 4096, 64 * kMiB);
    PatternStream s(blocks);
    std::vector<std::byte> buffer(0x20000);
    f.create("/big", std::nullopt, kFile | 0644, FileTimestamps(), &s, 0, 0, nullptr, false,
             buffer);
    addFile(f, "/after", "after");
    f.close();
  }
  expectFsckClean(image);
  std::string extents = debugfs(image, "ex /big");
  EXPECT_THAT(extents, HasSubstr(" 0/ 1 "));  // index level
  EXPECT_THAT(extents, HasSubstr(" 1/ 1 "));  // leaf level
  if (!testing::canLoopMount()) return;
  LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  std::ifstream in(m.point() / "big", std::ios::binary);
  std::vector<char> block(4096);
  std::uint64_t n = 0;
  for (; in.read(block.data(), block.size()); ++n) {
    std::uint32_t first, last;
    std::memcpy(&first, block.data(), 4);
    std::memcpy(&last, block.data() + 4092, 4);
    ASSERT_EQ(first, n + 1);
    ASSERT_EQ(last, n + 1);
  }
  EXPECT_EQ(n, blocks);
  EXPECT_EQ(readFile(m.point() / "after"), "after");
}

TEST(FormatterTest, ManySmallFilesSpanSeveralInodeGroups) {
  TempDir dir;
  auto image = dir / "many.ext4";
  constexpr int kFiles = 20000;
  {
    Formatter f(image, 4096, 64 * kMiB);
    for (int i = 0; i < kFiles; ++i) {
      addFile(f, "/d" + std::to_string(i % 50) + "/f" + std::to_string(i), std::to_string(i));
    }
    f.close();
  }
  expectFsckClean(image);
  if (!testing::canLoopMount()) return;
  LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  int count = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(m.point())) {
    if (e.is_regular_file()) ++count;
  }
  EXPECT_EQ(count, kFiles);
  EXPECT_EQ(readFile(m.point() / "d17/f19967"), "19967");
}

TEST(FormatterTest, JournalIsInodeEightAndMountsReadWrite) {
  struct Case {
    JournalConfig config;
    std::string size;
    std::string options;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt}, "Size: 4194304", "(none)"},
      {{8 * kMiB, JournalMode::writeback}, "Size: 8388608", "journal_data_writeback"},
      {{std::nullopt, JournalMode::ordered}, "Size: 4194304", "journal_data_ordered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    auto image = dir / "j.ext4";
    {
      Formatter f(image, 4096, 64 * kMiB, c.config);
      addFile(f, "/etc/hostname", "box\n");
      f.close();
    }
    expectFsckClean(image);
    std::string journal = debugfs(image, "stat <8>");
    EXPECT_THAT(journal, HasSubstr("Type: regular"));
    EXPECT_THAT(journal, HasSubstr(c.size));
    std::string stats = debugfs(image, "stats");
    EXPECT_THAT(stats, HasSubstr("has_journal"));
    EXPECT_THAT(stats, HasSubstr("Default mount options:    " + c.options));
    if (!testing::canLoopMount()) continue;
    std::filesystem::path point = dir / "rw";
    std::filesystem::create_directory(point);
    ASSERT_EQ(testing::runCommand("mount -o loop " + image.string() + " " + point.string()).status,
              0);
    std::ofstream(point / "written") << "by the kernel";
    testing::runCommand("umount " + point.string());
    expectFsckClean(image);
  }
}

TEST(FormatterTest, CapacityOver16GiBCostsNothing) {
  TempDir dir;
  auto image = dir / "large.ext4";
  const std::uint64_t capacity = std::uint64_t{20} << 30;
  {
    Formatter f(image, 4096, capacity);
    addFile(f, "/hello", "world");
    f.close();
  }
  expectFsckClean(image);
  EXPECT_EQ(std::filesystem::file_size(image), capacity);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 8 * kMiB);
  EXPECT_THAT(debugfs(image, "stats"), HasSubstr("Block count:              5242880\n"));
  if (!testing::canLoopMount()) return;
  LoopMount m(image);
  ASSERT_TRUE(m.mounted()) << m.error();
  EXPECT_EQ(readFile(m.point() / "hello"), "world");
  EXPECT_GT(std::filesystem::space(m.point()).capacity, std::uint64_t{19} << 30);
}

/// Runs of `run` bytes of 0x5A at every `stride` bytes, `runs` of them, in a file of `size`.
class SparseStream : public InputStream {
 public:
  SparseStream(std::uint64_t stride, std::size_t run, std::uint64_t runs, std::uint64_t size)
      : stride_(stride), data_(run, std::byte{0x5A}), runs_(runs), size_(size) {}
  std::size_t read(std::span<std::byte>) override { return 0; }
  bool next(Chunk& chunk, std::span<std::byte>) override {
    if (done_ == runs_) return false;
    chunk.data = data_;
    chunk.offset = done_++ * stride_;
    return true;
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  std::uint64_t stride_;
  std::vector<std::byte> data_;
  std::uint64_t runs_;
  std::uint64_t done_ = 0;
  std::uint64_t size_;
};

TEST(FormatterTest, SparseFilesKeepHolesAtAnyTreeDepth) {
  struct Case {
    std::string name;
    std::uint64_t stride;
    std::size_t run;
    std::uint64_t runs;
    std::uint64_t size;
    std::string depth;  // debugfs's level column of the root
  };
  const std::vector<Case> cases = {
      {"only a hole", 4096, 0, 0, 1 << 20, ""},
      {"runs inside blocks and across block edges", 20000, 5000, 3, 60000, " 0/ 0 "},
      {"more extents than four leaves hold", 8192, 4096, 2000, 2000 * 8192, " 0/ 2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto image = dir / "sparse.ext4";
    {
      Formatter f(image, 4096, 64 * kMiB);
      SparseStream s(c.stride, c.run, c.runs, c.size);
      f.create("/s", std::nullopt, kFile | 0644, FileTimestamps(), &s);
      addFile(f, "/after", "after");
      f.close();
    }
    expectFsckClean(image);
    EXPECT_THAT(debugfs(image, "stat /s"), HasSubstr("Size: " + std::to_string(c.size) + "\n"));
    if (!c.depth.empty()) {
      EXPECT_THAT(debugfs(image, "ex /s"), HasSubstr(c.depth));
    }
    if (!testing::canLoopMount()) continue;
    LoopMount m(image);
    ASSERT_TRUE(m.mounted()) << m.error();
    std::string got = readFile(m.point() / "s");
    std::string want(c.size, '\0');
    for (std::uint64_t r = 0; r < c.runs; ++r) want.replace(r * c.stride, c.run, c.run, 'Z');
    EXPECT_TRUE(got == want) << "contents differ";
    EXPECT_EQ(readFile(m.point() / "after"), "after");
  }
}

TEST(FormatterTest, RunsThatGoBackwardsAreRefused) {
  TempDir dir;
  Formatter f(dir / "img.ext4", 4096, 64 * kMiB);
  // Each run starts at 0 again: the second one overlaps the first.
  SparseStream s(0, 100, 2, 100);
  try {
    f.create("/s", std::nullopt, kFile | 0644, FileTimestamps(), &s);
    ADD_FAILURE() << "accepted";
  } catch (const Formatter::Error& e) {
    EXPECT_EQ(e.kind(), Formatter::Error::Kind::overlappingData);
  }
  addFile(f, "/after", "after");
  f.close();
  expectFsckClean(dir / "img.ext4");
}

// Counts the descriptors of this process.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// As another user with a process limit of 0, who can start no thread, opens a formatter; exits
// 0 when that failed and left no descriptor behind.
[[noreturn]] void openWithoutThreads(const std::filesystem::path& image) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) _exit(11);
  const int before = openDescriptors();
  try {
    Formatter f(image, 4096, 64 * kMiB);
    _exit(12);  // the thread started after all
  } catch (const std::system_error&) {
  }
  _exit(openDescriptors() == before ? 0 : 13);
}

TEST(FormatterDeathTest, ConstructorReleasesTheImageWhenTheWriterCannotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user under a thread limit";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(openWithoutThreads(dir / "img.ext4"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace boxhaven::ext4
