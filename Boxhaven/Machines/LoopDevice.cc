#include "Boxhaven/Machines/LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace boxhaven {

namespace {
[[noreturn]] void fail(const std::string& call) {
  throw std::system_error(errno, std::generic_category(), call);
}

// Another process may take the free device between the query and the bind; a busy device only
// means asking again.
constexpr int kAttempts = 64;
}  // namespace

LoopDevice LoopDevice::attach(const std::filesystem::path& file, bool readOnly) {
  UniqueFd backing(::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!backing) fail("open(" + file.string() + ")");
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) fail("open(/dev/loop-control)");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int index = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (index < 0) fail("ioctl(/dev/loop-control, LOOP_CTL_GET_FREE)");
    const std::string path = "/dev/loop" + std::to_string(index);
    UniqueFd device(::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!device) fail("open(" + path + ")");
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      fail("ioctl(" + path + ", LOOP_CONFIGURE, " + file.string() + ")");
    }
    struct stat status {};
    if (::fstat(device.get(), &status) != 0) fail("fstat(" + path + ")");
    return LoopDevice(std::move(device), path, status.st_rdev, readOnly, index);
  }
  errno = EBUSY;
  fail("ioctl(/dev/loop-control, LOOP_CTL_GET_FREE)");
}

}  // namespace boxhaven
