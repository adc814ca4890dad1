// Whole-file zstd decompression into a temporary copy, for callers that need the plain archive
// on disk. Layer replay streams zstd through libarchive instead.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "BoxhavenArchive/ArchiveReader.h"

namespace boxhaven::archive {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DStreamFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns an empty string on success, else what failed.
std::string decompressInto(const std::filesystem::path& input,
                           const std::filesystem::path& output) {
  Fd in{::open(input.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return "cannot open " + input.string();
  Fd out{::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return "cannot create " + output.string();
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return "cannot create a zstd stream";
  ZSTD_initDStream(stream.get());
  std::vector<char> inBuf(ZSTD_DStreamInSize());
  std::vector<char> outBuf(ZSTD_DStreamOutSize());
  std::size_t lastResult = 0;
  bool sawInput = false;
  for (;;) {
    ssize_t n = ::read(in.fd, inBuf.data(), inBuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read error";
    if (n == 0) break;
    sawInput = true;
    ZSTD_inBuffer inb{inBuf.data(), static_cast<std::size_t>(n), 0};
    while (inb.pos < inb.size) {
      ZSTD_outBuffer outb{outBuf.data(), outBuf.size(), 0};
      lastResult = ZSTD_decompressStream(stream.get(), &outb, &inb);
      if (ZSTD_isError(lastResult)) return ZSTD_getErrorName(lastResult);
      if (outb.pos > 0 && !writeAll(out.fd, outBuf.data(), outb.pos)) return "short write";
    }
  }
  // A stream that stops inside a frame is as corrupt as one with bad bytes.
  if (!sawInput) return "empty input";
  if (lastResult != 0) return "truncated zstd stream";
  return {};
}

}  // namespace

std::filesystem::path ArchiveReader::decompressZstd(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "zstd-decompress.XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    throw ArchiveError::failedToDetectFormat("cannot create a directory");
  std::filesystem::path dir(templ);
  std::filesystem::path output = dir / file.stem();
  if (file.stem().empty()) output = dir / "decompressed";
  std::string failure = decompressInto(file, output);
  if (!failure.empty()) {
    std::filesystem::remove_all(dir, ec);
    throw ArchiveError::failedToDetectFormat(failure);
  }
  return output;
}

void ArchiveReader::cleanUpDecompressedZstd(const std::filesystem::path& decompressed) noexcept {
  std::error_code ec;
  std::filesystem::path dir = decompressed.parent_path();
  if (dir.filename().string().rfind("zstd-decompress.", 0) == 0) {
    std::filesystem::remove_all(dir, ec);
  } else {
    std::filesystem::remove(decompressed, ec);
  }
}

}  // namespace boxhaven::archive
