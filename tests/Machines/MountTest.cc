// Mount values: share tags, block attachment options, and single-file mounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Boxhaven/Machines/FileMountContext.h"
#include "Boxhaven/Machines/Mount.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Digest.h"

namespace boxhaven {
namespace {
namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() /
            ("bxmount-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name) << name;
    return path_ / name;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(TagHashTest, ResolvedPathDigestPrefix) {
  Folder folder;
  const fs::path real = folder.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, folder.path() / "link");
  const std::string tag = tagHash(real.string());
  EXPECT_EQ(tag.size(), 36u);
  EXPECT_EQ(tag, oci::SHA256Hasher::hash(fs::canonical(real).string()).encoded().substr(0, 36));
  EXPECT_EQ(tagHash((folder.path() / "link").string()), tag) << "a link resolves to its target";
  EXPECT_EQ(tagHash(real.string() + "/"), tag) << "a trailing slash names the same folder";
  EXPECT_EQ(Mount::share(real.string(), "/d").tagHash(), tag);
  EXPECT_EQ(tagHash("/no/such/folder").size(), 36u) << "a missing path still has a tag";
  try {
    tagHash(std::string("/a\0b", 4));
    FAIL() << "a path with a NUL byte has no tag";
  } catch (const BoxhavenError& error) {
    EXPECT_EQ(error.code(), BoxhavenError::Code::invalidArgument);
    EXPECT_NE(error.message().find("could not be converted to Data"), std::string::npos);
  }
}

TEST(MountTest, ConstructorsSetTypeAndKind) {
  EXPECT_TRUE(Mount::block("ext4", "/d.ext4", "/").isBlock());
  EXPECT_EQ(Mount::share("/s", "/d").type, "virtiofs");
  EXPECT_TRUE(Mount::share("/s", "/d").isShare());
  EXPECT_EQ(Mount::any("proc", "proc", "/proc").runtimeOptions.kind,
            Mount::RuntimeOptions::Kind::any);
  const Mount shared = Mount::sharedMount("vol", "/v");
  EXPECT_EQ(shared.type, "none");
  EXPECT_EQ(shared.source, "vol");
  EXPECT_EQ(shared.runtimeOptions.kind, Mount::RuntimeOptions::Kind::shared);
  EXPECT_TRUE(Mount::block("ext4", "/d", "/", {"rw", "ro"}).isReadOnly());
  EXPECT_FALSE(Mount::block("ext4", "/d", "/", {"rw"}).isReadOnly());
}

TEST(MountTest, CloneCopiesTheSourceFile) {
  Folder folder;
  const Mount mount = Mount::block("ext4", folder.file("disk").string(), "/", {"ro"});
  const Mount copy = mount.clone(folder.path() / "copy");
  EXPECT_EQ(copy.source, (folder.path() / "copy").string());
  EXPECT_EQ(copy.options, mount.options);
  std::ifstream in(copy.source);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "disk");
  EXPECT_THROW(mount.clone(folder.path() / "copy"), fs::filesystem_error) << "target exists";
}

struct DiskCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> runtimeOptions;
  DiskImageAttachment expected;
  const char* error;  // message of the expected invalidArgument, or null
};

TEST(BlockAttachmentTest, DiskImageOptionTable) {
  using Caching = DiskImageAttachment::CachingMode;
  using Sync = DiskImageAttachment::SynchronizationMode;
  const std::vector<DiskCase> cases{
      {"defaults", {}, {}, {"/d.ext4", false, Caching::cached, Sync::fsync}, nullptr},
      {"ro", {"ro"}, {}, {"/d.ext4", true, Caching::cached, Sync::fsync}, nullptr},
      {"full, uncached",
       {},
       {"vzDiskImageSynchronizationMode=full", "vzDiskImageCachingMode=uncached"},
       {"/d.ext4", false, Caching::uncached, Sync::full},
       nullptr},
      {"none, automatic",
       {},
       {"vzDiskImageSynchronizationMode=none", "vzDiskImageCachingMode=automatic"},
       {"/d.ext4", false, Caching::automatic, Sync::none},
       nullptr},
      {"malformed entries are ignored",
       {},
       {"novalue", "a=b=c"},
       {"/d.ext4", false, Caching::cached, Sync::fsync},
       nullptr},
      {"bad sync",
       {},
       {"vzDiskImageSynchronizationMode=sometimes"},
       {},
       "unknown vzDiskImageSynchronizationMode value for virtio block device: sometimes"},
      {"bad caching",
       {},
       {"vzDiskImageCachingMode=maybe"},
       {},
       "unknown vzDiskImageCachingMode value for virtio block device: maybe"},
      {"unknown key", {}, {"vzTimeout=3"}, {}, "unknown vmm option encountered: vzTimeout"},
  };
  for (const auto& c : cases) {
    const Mount mount = Mount::block("ext4", "/d.ext4", "/", c.options, c.runtimeOptions);
    if (c.error) {
      try {
        blockAttachment(mount);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const BoxhavenError& error) {
        EXPECT_EQ(error.code(), BoxhavenError::Code::invalidArgument) << c.name;
        EXPECT_EQ(error.message(), c.error) << c.name;
      }
      continue;
    }
    const auto attachment = blockAttachment(mount);
    ASSERT_TRUE(std::holds_alternative<DiskImageAttachment>(attachment)) << c.name;
    EXPECT_EQ(std::get<DiskImageAttachment>(attachment), c.expected) << c.name;
  }
}

struct NetworkCase {
  const char* name;
  std::string source;
  std::vector<std::string> options;
  std::vector<std::string> runtimeOptions;
  NetworkBlockDeviceAttachment expected;
  const char* error;
};

TEST(BlockAttachmentTest, NetworkBlockDeviceTable) {
  using Sync = NetworkBlockDeviceAttachment::SynchronizationMode;
  const std::vector<NetworkCase> cases{
      {"defaults",
       "nbd://host:10809/disk",
       {},
       {},
       {"nbd://host:10809/disk", 5, false, Sync::full},
       nullptr},
      {"every scheme: nbds",
       "nbds://h/e",
       {"ro"},
       {},
       {"nbds://h/e", 5, true, Sync::full},
       nullptr},
      {"every scheme: nbd+unix",
       "nbd+unix:///e?socket=/s",
       {},
       {"vzSynchronizationMode=none"},
       {"nbd+unix:///e?socket=/s", 5, false, Sync::none},
       nullptr},
      {"every scheme: nbds+unix",
       "nbds+unix:///e?socket=/s",
       {},
       {"vzTimeout=2.5"},
       {"nbds+unix:///e?socket=/s", 2.5, false, Sync::full},
       nullptr},
      {"non-numeric timeout",
       "nbd://h/e",
       {},
       {"vzTimeout=soon"},
       {},
       "invalid vzTimeout value for NBD device: soon"},
      {"bad sync",
       "nbd://h/e",
       {},
       {"vzSynchronizationMode=fsync"},
       {},
       "unknown vzSynchronizationMode value for NBD device: fsync"},
      {"disk option on a network device",
       "nbd://h/e",
       {},
       {"vzDiskImageCachingMode=cached"},
       {},
       "unknown vmm option encountered: vzDiskImageCachingMode"},
      {"not a URL", "nbd://h/a disk", {}, {}, {}, "invalid NBD URL: nbd://h/a disk"},
  };
  for (const auto& c : cases) {
    const Mount mount = Mount::block("ext4", c.source, "/", c.options, c.runtimeOptions);
    if (c.error) {
      try {
        blockAttachment(mount);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const BoxhavenError& error) {
        EXPECT_EQ(error.code(), BoxhavenError::Code::invalidArgument) << c.name;
        EXPECT_EQ(error.message(), c.error) << c.name;
      }
      continue;
    }
    const auto attachment = blockAttachment(mount);
    ASSERT_TRUE(std::holds_alternative<NetworkBlockDeviceAttachment>(attachment)) << c.name;
    EXPECT_EQ(std::get<NetworkBlockDeviceAttachment>(attachment), c.expected) << c.name;
  }
}

TEST(FileMountContextTest, FilesOfOneFolderShareOneHoldingShare) {
  Folder folder;
  const auto a = folder.file("etc/a.conf");
  const auto b = folder.file("etc/b.conf");
  const auto other = folder.file("other/c.conf");
  fs::create_directories(folder.path() / "data");
  const std::vector<Mount> mounts{
      Mount::share(a.string(), "/etc/a.conf", {"bind", "ro"}),
      Mount::block("ext4", "/disk.ext4", "/"),
      Mount::share(b.string(), "/etc/b.conf", {"ro"}),
      Mount::share((folder.path() / "data").string(), "/data"),
      Mount::share((folder.path() / "missing.conf").string(), "/m.conf"),
      Mount::share(other.string(), "/c.conf", {"bind"}),
  };
  auto context = FileMountContext::prepare(mounts);
  ASSERT_EQ(context.preparedMounts.size(), 3u);
  const std::string etcTag = tagHash((folder.path() / "etc").string());
  EXPECT_EQ(context.preparedMounts[0].tag, etcTag);
  EXPECT_EQ(context.preparedMounts[0].filename, "a.conf");
  EXPECT_EQ(context.preparedMounts[0].parentDirectory, fs::canonical(folder.path() / "etc"));
  EXPECT_EQ(context.preparedMounts[1].tag, etcTag);

  // Order kept; one holding share for etc and one for other; folders and missing files unchanged.
  ASSERT_EQ(context.transformedMounts.size(), 5u);
  EXPECT_EQ(context.transformedMounts[0].destination, "/.file-mount-holding");
  EXPECT_EQ(context.transformedMounts[0].options, std::vector<std::string>{"ro"})
      << "bind is dropped from the folder share";
  EXPECT_EQ(context.transformedMounts[1].type, "ext4");
  EXPECT_EQ(context.transformedMounts[2].destination, "/data");
  EXPECT_EQ(context.transformedMounts[3].destination, "/m.conf") << "a missing file stays";
  EXPECT_EQ(context.transformedMounts[4].source, fs::canonical(folder.path() / "other").string());
  EXPECT_EQ(context.preparedTags().size(), 2u);

  EXPECT_TRUE(context.fileBindMounts().empty()) << "no holding paths yet";
  const std::vector<AttachedFilesystem> attached{
      {"virtiofs", etcTag, "/.file-mount-holding", {"ro"}},
      {"virtiofs", tagHash((folder.path() / "other").string()), "/.file-mount-holding", {}},
  };
  context.resolveHoldingPaths(attached);
  const auto binds = context.fileBindMounts();
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[0].type, "none");
  EXPECT_EQ(binds[0].source, "/run/virtiofs/" + etcTag + "/a.conf");
  EXPECT_EQ(binds[0].destination, "/etc/a.conf");
  EXPECT_EQ(binds[0].options, (std::vector<std::string>{"bind", "bind", "ro"}))
      << "the file's own options follow the leading bind, bind included";
  EXPECT_EQ(binds[1].source, "/run/virtiofs/" + etcTag + "/b.conf");

  auto unresolved = FileMountContext::prepare(mounts);
  try {
    unresolved.resolveHoldingPaths({attached[0]});
    FAIL() << "the other folder's share is missing";
  } catch (const BoxhavenError& error) {
    EXPECT_EQ(error.code(), BoxhavenError::Code::notFound);
    EXPECT_EQ(error.message(),
              "could not find attached filesystem for file mount " + other.string());
  }
}

TEST(FileMountContextTest, LinkedFileResolvesToItsTargetFolder) {
  Folder folder;
  const auto target = folder.file("real/f.txt");
  fs::create_directories(folder.path() / "links");
  fs::create_symlink(target, folder.path() / "links/f-link");
  auto context =
      FileMountContext::prepare({Mount::share((folder.path() / "links/f-link").string(), "/f")});
  ASSERT_EQ(context.preparedMounts.size(), 1u);
  EXPECT_EQ(context.preparedMounts[0].filename, "f.txt");
  EXPECT_EQ(context.preparedMounts[0].hostFilePath, (folder.path() / "links/f-link").string());
  EXPECT_EQ(context.preparedMounts[0].tag, tagHash((folder.path() / "real").string()));
}

}  // namespace
}  // namespace boxhaven
