#include "Boxhaven/Images/EXT4Unpacker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "BoxhavenEXT4/Formatter.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

using archive::Filter;
using archive::Format;
using archive::ProgressEvent;

namespace {

// Finalises what is there so the file is a filesystem; the first failure is the one reported.
void finaliseAfterFailure(ext4::Formatter& formatter) noexcept {
  try {
    formatter.close();
  } catch (...) {
  }
}

}  // namespace

void EXT4Unpacker::unpack(const std::filesystem::path& archive, Filter compression,
                          const std::filesystem::path& path, std::stop_token stop) const {
  const Layer layer{archive, compression};
  unpack(std::span<const Layer>(&layer, 1), path, {}, stop);
}

void EXT4Unpacker::unpack(std::span<const Layer> layers, const std::filesystem::path& path,
                          const archive::ProgressHandler& progress, std::stop_token stop) const {
  std::error_code ec;
  // symlink_status: a dangling link at `path` is something there too, and would be followed.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    throw BoxhavenError(BoxhavenError::Code::exists,
                        "block device already exists at " + path.string());
  }
  auto formatter =
      std::make_unique<ext4::Formatter>(path, 4096, capacityInBytes, journal, maxImageSize);
  try {
    if (progress) {
      std::int64_t totalSize = 0;
      std::int64_t totalItems = 0;
      for (const Layer& layer : layers) {
        auto scan = ext4::Formatter::scanArchiveHeaders(Format::paxRestricted, layer.compression,
                                                        layer.file, stop);
        totalSize += scan.size;
        totalItems += scan.items;
      }
      std::vector<ProgressEvent> events;
      if (totalSize > 0) events.push_back(ProgressEvent::addTotalSize(totalSize));
      if (totalItems > 0) events.push_back(ProgressEvent::addTotalItems(totalItems));
      if (!events.empty()) progress(events);
    }
    for (const Layer& layer : layers) {
      if (stop.stop_requested()) {
        throw BoxhavenError(BoxhavenError::Code::cancelled, "unpack cancelled");
      }
      formatter->unpack(layer.file, Format::paxRestricted, layer.compression, progress, stop);
    }
    formatter->close();
  } catch (const ext4::Formatter::Error& e) {
    if (e.kind() != ext4::Formatter::Error::Kind::imageTooLarge) {
      finaliseAfterFailure(*formatter);
      throw;
    }
    // Past its ceiling the image is of no use even to look at: it goes, unfinished.
    formatter.reset();
    ::unlink(path.c_str());
    throw;
  } catch (...) {
    finaliseAfterFailure(*formatter);
    throw;
  }
}

Filter detectCompression(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open(" + file.string() + ")");
  }
  unsigned char magic[6] = {};
  ssize_t n = ::read(fd, magic, sizeof(magic));
  int readErrno = errno;
  ::close(fd);
  if (n < 0) {
    throw std::system_error(readErrno, std::generic_category(), "read(" + file.string() + ")");
  }
  auto starts = [&](std::initializer_list<unsigned char> bytes) {
    if (static_cast<std::size_t>(n) < bytes.size()) return false;
    return std::memcmp(magic, std::data(bytes), bytes.size()) == 0;
  };
  if (starts({0x1F, 0x8B})) return Filter::gzip;
  if (starts({0x28, 0xB5, 0x2F, 0xFD})) return Filter::zstd;
  if (starts({'B', 'Z', 'h'})) return Filter::bzip2;
  if (starts({0xFD, '7', 'z', 'X', 'Z', 0x00})) return Filter::xz;
  return Filter::none;
}

}  // namespace boxhaven
