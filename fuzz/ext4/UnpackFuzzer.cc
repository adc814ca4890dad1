// Feeds arbitrary bytes to the layer replay as one layer (compression detected from the first
// bytes, as for real layers). Every input must end in an error or in an image; with
// FUZZ_EXT4_FSCK=1 each image that was built is also checked with `e2fsck -fn` and a complaint
// aborts the run (slow: use it to replay a corpus, see make_seeds.sh).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "Boxhaven/Images/EXT4Unpacker.h"

namespace {

struct Paths {
  std::filesystem::path dir;
  std::filesystem::path layer;
  std::filesystem::path image;
};

const Paths& paths() {
  static Paths p = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fuzz-ext4.XXXXXX").string();
    if (!::mkdtemp(templ.data())) abort();
    Paths made{templ, std::filesystem::path(templ) / "layer", std::filesystem::path(templ) / "img"};
    return made;
  }();
  return p;
}

bool fsckEnabled() {
  static bool enabled = [] {
    const char* v = std::getenv("FUZZ_EXT4_FSCK");
    return v && std::string(v) == "1";
  }();
  return enabled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Paths& p = paths();
  {
    std::ofstream out(p.layer, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  std::filesystem::remove(p.image, ec);
  bool built = false;
  try {
    boxhaven::EXT4Unpacker unpacker(64 << 20, std::nullopt);
    unpacker.unpack(p.layer, boxhaven::detectCompression(p.layer), p.image);
    built = true;
  } catch (const std::exception&) {
    // Rejected input: fine, as long as it was rejected with an error.
  }
  if (built && fsckEnabled()) {
    std::string cmd = "e2fsck -fn '" + p.image.string() + "' >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "e2fsck rejected the image built from this input\n");
      abort();
    }
  }
  return 0;
}
