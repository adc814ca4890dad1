// Replaying layer archives into the image: whiteouts, hard links, skipped special files.
#include <map>
#include <unordered_map>
#include <unordered_set>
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
  explicit EntryStream(ArchiveReader& reader) : reader_(reader) {}
  std::size_t read(std::span<std::byte> buffer) override {
    std::int64_t n = reader_.entryReader().read(buffer);
    // Never leave a file short: a failed read fails the whole replay.
    if (n < 0) throw reader_.dataError();
    return static_cast<std::size_t>(n);
  }

 private:
  ArchiveReader& reader_;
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
  std::vector<std::byte> buffer(kCopyBufferSize);
  // Pending hard links in first-seen order; a later record for the same path replaces the target.
  std::vector<std::pair<std::string, std::string>> pending;
  std::unordered_map<std::string, std::size_t> pendingIndex;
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
        unlink(parent == "/" ? "/" + victim : parent + "/" + victim, false);
      }
      report({ProgressEvent::addItems(1)});
      continue;
    }

    if (std::optional<std::string> target = entry.hardlink()) {
      std::string cleanTarget = cleanPath(*target);
      auto [it, inserted] = pendingIndex.try_emplace(path, pending.size());
      if (inserted) {
        pending.emplace_back(path, cleanTarget);
      } else {
        pending[it->second].second = cleanTarget;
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
        report({ProgressEvent::addItems(1)});
        break;
      case WriteEntry::FileType::regular: {
        EntryStream stream(reader);
        create(path, std::nullopt, static_cast<std::uint16_t>(permissions | 0x8000), ts, &stream,
               entry.owner(), entry.group(), xattrsPtr, false, buffer);
        std::vector<ProgressEvent> events;
        if (auto size = entry.size()) events.push_back(ProgressEvent::addSize(*size));
        events.push_back(ProgressEvent::addItems(1));
        report(std::move(events));
        break;
      }
      case WriteEntry::FileType::symbolicLink:
        create(path, entry.symlinkTarget().value_or(""),
               static_cast<std::uint16_t>(permissions | 0xA000), ts, nullptr, entry.owner(),
               entry.group(), xattrsPtr);
        report({ProgressEvent::addItems(1)});
        break;
      case WriteEntry::FileType::other:
        // Devices, FIFOs and sockets have no place in an image the guest boots from.
        report({ProgressEvent::addItems(1)});
        break;
    }
  }

  // Resolve chains (c -> b -> a) to their final target; a chain that comes back on itself
  // has no target at all.
  for (const auto& [link, target] : pending) {
    std::unordered_set<std::string> seen{link};
    std::string cur = target;
    for (auto it = pendingIndex.find(cur); it != pendingIndex.end(); it = pendingIndex.find(cur)) {
      if (!seen.insert(cur).second) throw UnpackError::circularLinks();
      cur = pending[it->second].second;
    }
    if (seen.count(cur)) throw UnpackError::circularLinks();
  }
  for (const auto& [link, target] : pending) {
    checkStop(stop);
    std::string cur = target;
    for (auto it = pendingIndex.find(cur); it != pendingIndex.end(); it = pendingIndex.find(cur)) {
      cur = pending[it->second].second;
    }
    this->link(link, cur);
  }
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
