#include "app/helpers/sandbox-macos/CloneFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "BoxhavenExtras/UniqueFd.h"

namespace corvex {

namespace {

[[noreturn]] void fail(const char* call, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(call) + "(" + path.string() + ")");
}

// Errors that say "this way of copying is not offered here", as opposed to real failures.
bool unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV || error == ENOSYS ||
         error == EBADF || error == EPERM;
}

// Copies [offset, offset + length) by copy_file_range (or read/write); false when copy_file_range
// is not offered for these files.
bool copyRegion(int in, int out, off_t offset, off_t length, bool useCopyRange, const std::filesystem::path& to) {
  off_t inOffset = offset;
  off_t outOffset = offset;
  std::vector<char> buffer;
  while (length > 0) {
    if (useCopyRange) {
      const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, static_cast<std::size_t>(length), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (unsupported(errno) && inOffset == offset) return false;
        fail("copy_file_range", to);
      }
      if (n == 0) break;
      length -= n;
      continue;
    }
    if (buffer.empty()) buffer.resize(1 << 20);
    const ssize_t n = ::pread(in, buffer.data(), std::min<off_t>(length, static_cast<off_t>(buffer.size())), inOffset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", to);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), outOffset);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write", to);
      }
      done += w;
      outOffset += w;
    }
    inOffset += n;
    length -= n;
  }
  return true;
}

// Copies the data regions only, so the copy of a sparse disk stays sparse.
bool copyData(int in, int out, off_t size, bool useCopyRange, const std::filesystem::path& from,
              const std::filesystem::path& to) {
  off_t offset = 0;
  while (offset < size) {
    off_t data = ::lseek(in, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      if (errno == EINVAL) {
        data = offset;  // no hole reporting: copy the rest as data
      } else {
        fail("lseek", from);
      }
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    if (!copyRegion(in, out, data, hole - data, useCopyRange, to)) return false;
    offset = hole;
  }
  return true;
}

}  // namespace

CloneMethod cloneFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return cloneFile(from, to, CloneMethod::reflink);
}

CloneMethod cloneFile(const std::filesystem::path& from, const std::filesystem::path& to, CloneMethod first) {
  boxhaven::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("open", from);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) fail("fstat", from);
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    fail("clone", from);
  }
  boxhaven::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
  if (out.get() < 0) fail("open", to);
  try {
    CloneMethod method = first;
    if (method == CloneMethod::reflink) {
      if (::ioctl(out.get(), FICLONE, in.get()) == 0) return CloneMethod::reflink;
      if (!unsupported(errno)) fail("ioctl(FICLONE)", to);
      method = CloneMethod::copyRange;
    }
    if (::ftruncate(out.get(), info.st_size) != 0) fail("ftruncate", to);
    if (method == CloneMethod::copyRange && copyData(in.get(), out.get(), info.st_size, true, from, to)) {
      return CloneMethod::copyRange;
    }
    copyData(in.get(), out.get(), info.st_size, false, from, to);
    return CloneMethod::plainCopy;
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
    throw;
  }
}

}  // namespace corvex
