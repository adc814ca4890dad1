// Root disk copies: every branch of the fallback chain gives the same bytes and keeps holes.
#include "app/helpers/sandbox-macos/CloneFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace corvex {
namespace {

class CloneFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/cloneXXXXXX";
    dir = ::mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // 16 MiB, data only at the start, in the middle and at the end.
  void writeSparse(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    std::mt19937 random(7);
    std::string block(4096 * 3, '\0');
    for (auto& c : block) c = static_cast<char>(random());
    for (off_t at : {off_t{0}, off_t{8} << 20, (off_t{16} << 20) - off_t(block.size())}) {
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir;
};

TEST_F(CloneFileTest, EveryBranchCopiesBytesModeAndHoles) {
  const auto source = dir / "source.ext4";
  writeSparse(source);
  const std::string expected = read(source);
  struct stat sourceInfo {};
  ASSERT_EQ(::stat(source.c_str(), &sourceInfo), 0);
  for (CloneMethod first : {CloneMethod::reflink, CloneMethod::copyRange, CloneMethod::plainCopy}) {
    const auto target = dir / ("copy" + std::to_string(static_cast<int>(first)));
    const CloneMethod used = cloneFile(source, target, first);
    EXPECT_GE(static_cast<int>(used), static_cast<int>(first));
    EXPECT_EQ(read(target), expected) << static_cast<int>(first);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Three 12 KiB regions of data: far below the 16 MiB of the file.
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "copy by branch " << static_cast<int>(first) << " is not sparse";
  }
}

TEST_F(CloneFileTest, RefusesAnExistingTargetAndNonRegularSources) {
  const auto source = dir / "source.ext4";
  std::ofstream(source) << "disk";
  std::ofstream(dir / "taken") << "mine";
  EXPECT_THROW(cloneFile(source, dir / "taken"), std::system_error);
  EXPECT_EQ(read(dir / "taken"), "mine");
  EXPECT_THROW(cloneFile(dir, dir / "new"), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_THROW(cloneFile(dir / "missing", dir / "new"), std::system_error);
}

}  // namespace
}  // namespace corvex
