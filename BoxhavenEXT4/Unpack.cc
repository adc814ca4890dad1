// Replaying layer archives into the image: whiteouts, hard links, skipped special files.
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "BoxhavenEXT4/Formatter.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::ext4 {

namespace {

using archive::ArchiveReader;
using archive::ProgressEvent;
using archive::WriteEntry;

constexpr std::size_t kCopyBufferSize = 0x20000;

// Lexically normalises an entry path relative to the image root; ".." that would climb above
// the root is refused.
std::string cleanPath(const std::string& raw) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    std::string c = raw.substr(i, j - i);
    if (c == "..") {
      if (parts.empty()) throw UnpackError::pathTraversal(raw);
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(std::move(c));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::pair<std::string, std::string> splitLast(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return {parent, path.substr(slash + 1)};
}

Timestamp toTimestamp(const std::optional<archive::EntryTime>& t, const Timestamp& fallback) {
  if (!t) return fallback;
  return {t->seconds, t->nanoseconds};
}

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) {
    throw BoxhavenError(BoxhavenError::Code::cancelled, "unpack cancelled");
  }
}

class EntryStream : public InputStream {
 public:
  EntryStream(ArchiveReader& reader, std::optional<std::int64_t> size)
      : reader_(reader), size_(size) {}
  std::size_t read(std::span<std::byte> buffer) override {
    std::int64_t n = reader_.entryReader().read(buffer);
    // Never leave a file short: a failed read fails the whole replay.
    if (n < 0) throw reader_.dataError();
    return static_cast<std::size_t>(n);
  }
  // Runs straight from the reader's buffers, holes left out, so that a sparse entry keeps
  // its holes and no byte is copied twice.
  bool next(Chunk& chunk, std::span<std::byte>) override {
    std::span<const std::byte> block;
    std::int64_t offset = 0;
    const int rc = reader_.readDataBlock(block, offset);
    if (rc < 0) throw reader_.dataError();
    if (rc == 0) return false;
    if (offset < 0) throw reader_.dataError();
    chunk.data = block;
    chunk.offset = static_cast<std::uint64_t>(offset);
    return true;
  }
  // The header's size, not the bytes read: a sparse file may end in a hole.
  std::optional<std::uint64_t> size() const override {
    if (!size_ || *size_ < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*size_);
  }

 private:
  ArchiveReader& reader_;
  std::optional<std::int64_t> size_;
};

// Hard links whose target is not there yet. Each is made as soon as its target appears, and
// dropped when a later entry takes its path, so that the outcome is that of extracting the
// archive entry by entry.
class PendingLinks {
 public:
  bool empty() const { return targetOf_.empty(); }

  void add(const std::string& link, const std::string& target) {
    targetOf_[link] = target;
    order_.push_back(link);
    waiting_.emplace(target, link);
  }

  // A later entry at `path` wins over a link that was waiting there.
  void drop(const std::string& path) { targetOf_.erase(path); }

  // Makes the links that wait for `path`, which has just been made, and in turn those that
  // wait for them.
  void resolve(Formatter& formatter, const std::string& path) {
    if (waiting_.empty()) return;
    std::vector<std::string> made{path};
    while (!made.empty()) {
      const std::string target = std::move(made.back());
      made.pop_back();
      auto [first, last] = waiting_.equal_range(target);
      std::vector<std::string> links;
      for (auto it = first; it != last; ++it) links.push_back(it->second);
      waiting_.erase(first, last);
      for (const std::string& link : links) {
        auto it = targetOf_.find(link);
        if (it == targetOf_.end() || it->second != target) continue;  // since replaced
        targetOf_.erase(it);
        formatter.link(link, target);
        made.push_back(link);
      }
    }
  }

  // Called at the end of an archive, when nothing more can appear: links that wait on each
  // other fail with circularLinks, any other waiting link with the error of linking to its
  // final (missing) target.
  void fail(Formatter& formatter) {
    // Each link waits on one path, so a walk that meets its own trail has found a cycle; a
    // walk that meets an earlier walk's trail stops there. Every link is visited once.
    std::unordered_map<std::string, int> walk;  // link -> number of the walk that visited it
    int walks = 0;
    for (const std::string& start : order_) {
      if (!targetOf_.contains(start) || walk.contains(start)) continue;
      ++walks;
      std::string cur = start;
      for (auto it = targetOf_.find(cur); it != targetOf_.end(); it = targetOf_.find(cur)) {
        auto [seen, inserted] = walk.try_emplace(cur, walks);
        if (!inserted) {
          if (seen->second == walks) throw UnpackError::circularLinks();
          break;
        }
        cur = it->second;
      }
    }
    for (const std::string& link : order_) {
      auto it = targetOf_.find(link);
      if (it == targetOf_.end()) continue;
      std::string cur = it->second;
      for (auto next = targetOf_.find(cur); next != targetOf_.end(); next = targetOf_.find(cur)) {
        cur = next->second;
      }
      formatter.link(link, cur);  // throws: the target is not there
      targetOf_.erase(link);
    }
  }

 private:
  std::unordered_map<std::string, std::string> targetOf_;      // link path -> target path
  std::unordered_multimap<std::string, std::string> waiting_;  // target path -> link paths
  std::vector<std::string> order_;                             // link paths in the order first seen
};

}  // namespace

void Formatter::unpack(const std::filesystem::path& source, archive::Format format,
                       archive::Filter compression, const archive::ProgressHandler& progress,
                       std::stop_token stop) {
  ArchiveReader reader(format, compression, source);
  unpack(reader, progress, stop);
}

void Formatter::unpack(ArchiveReader& reader, const archive::ProgressHandler& progress,
                       std::stop_token stop) {
  // Left uninitialised: entries hand over their data in the reader's own buffers, so this one
  // is touched only by streams that copy, and an image of thousands of tiny layers does not
  // clear 128 KiB for each.
  const std::unique_ptr<std::byte[]> bufferBytes(new std::byte[kCopyBufferSize]);
  const std::span<std::byte> buffer(bufferBytes.get(), kCopyBufferSize);
  PendingLinks pending;
  auto report = [&](std::vector<ProgressEvent> events) {
    if (progress) progress(events);
  };

  WriteEntry entry;
  while (reader.next(entry)) {
    checkStop(stop);
    std::optional<std::string> rawPath = entry.path();
    if (!rawPath) continue;
    const std::string path = cleanPath(*rawPath);
    const auto [parent, name] = splitLast(path);

    if (path != "/" && name.rfind(".wh.", 0) == 0) {
      if (name == ".wh..wh..opq") {
        unlink(parent, true);
      } else {
        std::string victim = name.substr(4);
        // ".wh." alone, or naming "." or "..", would delete the directory itself.
        if (victim.empty() || victim == "." || victim == "..") throw UnpackError::invalidName(name);
        const std::string victimPath = parent == "/" ? "/" + victim : parent + "/" + victim;
        pending.drop(victimPath);
        unlink(victimPath, false);
      }
      report({ProgressEvent::addItems(1)});
      continue;
    }

    pending.drop(path);
    if (std::optional<std::string> target = entry.hardlink()) {
      const std::string cleanTarget = cleanPath(*target);
      if (exists(cleanTarget)) {
        // Made now, to the file the target names now: a later entry at either path replaces
        // that path alone. A link to itself names what is already there.
        this->link(path, cleanTarget);
        pending.resolve(*this, path);
      } else {
        pending.add(path, cleanTarget);
      }
      report({ProgressEvent::addItems(1)});
      continue;
    }

    FileTimestamps ts;
    ts.access = toTimestamp(entry.contentAccessDate(), ts.now);
    ts.modification = toTimestamp(entry.modificationDate(), ts.now);
    ts.creation = toTimestamp(entry.creationDate(), ts.now);
    const std::uint16_t permissions = entry.permissions();
    const Xattrs xattrs = entry.xattrs();
    const Xattrs* xattrsPtr = xattrs.empty() ? nullptr : &xattrs;
    switch (entry.fileType()) {
      case WriteEntry::FileType::directory:
        create(path, std::nullopt, static_cast<std::uint16_t>(permissions | 0x4000), ts, nullptr,
               entry.owner(), entry.group(), xattrsPtr);
        pending.resolve(*this, path);
        report({ProgressEvent::addItems(1)});
        break;
      case WriteEntry::FileType::regular: {
        const std::optional<std::int64_t> size = entry.size();
        EntryStream stream(reader, size);
        create(path, std::nullopt, static_cast<std::uint16_t>(permissions | 0x8000), ts, &stream,
               entry.owner(), entry.group(), xattrsPtr, false, buffer);
        pending.resolve(*this, path);
        std::vector<ProgressEvent> events;
        if (size) events.push_back(ProgressEvent::addSize(*size));
        events.push_back(ProgressEvent::addItems(1));
        report(std::move(events));
        break;
      }
      case WriteEntry::FileType::symbolicLink:
        create(path, entry.symlinkTarget().value_or(""),
               static_cast<std::uint16_t>(permissions | 0xA000), ts, nullptr, entry.owner(),
               entry.group(), xattrsPtr);
        pending.resolve(*this, path);
        report({ProgressEvent::addItems(1)});
        break;
      case WriteEntry::FileType::other:
        // Devices, FIFOs and sockets have no place in an image the guest boots from.
        report({ProgressEvent::addItems(1)});
        break;
    }
  }

  checkStop(stop);
  if (!pending.empty()) pending.fail(*this);
}

Formatter::ScanResult Formatter::scanArchiveHeaders(archive::Format format, archive::Filter filter,
                                                    const std::filesystem::path& file,
                                                    std::stop_token stop) {
  ArchiveReader reader(format, filter, file);
  ScanResult result;
  WriteEntry entry;
  while (reader.next(entry)) {
    checkStop(stop);
    if (!entry.path()) continue;
    ++result.items;
    if (entry.hardlink()) continue;
    if (entry.fileType() == WriteEntry::FileType::regular) {
      if (auto size = entry.size()) result.size += *size;
    }
  }
  return result;
}

}  // namespace boxhaven::ext4
