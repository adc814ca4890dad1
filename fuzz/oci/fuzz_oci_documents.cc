// Descriptor, manifest, index and image-configuration decoding on arbitrary bytes: only
// DecodingError may come out, and whatever decodes must survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BoxhavenOCI/Digest.h"
#include "BoxhavenOCI/Types.h"

namespace {

template <class T>
void roundTrip(const std::string& text) {
  try {
    auto value = boxhaven::oci::decodeJSON<T>(text);
    auto encoded = boxhaven::oci::encodeJSON(value);
    auto again = boxhaven::oci::decodeJSON<T>(encoded);
    if (boxhaven::oci::encodeJSON(again) != encoded) std::abort();
  } catch (const boxhaven::oci::DecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      roundTrip<boxhaven::oci::Descriptor>(text);
      break;
    case 1:
      roundTrip<boxhaven::oci::Manifest>(text);
      break;
    case 2:
      roundTrip<boxhaven::oci::Index>(text);
      break;
    case 3:
      roundTrip<boxhaven::oci::Image>(text);
      break;
    default: {
      bool valid = boxhaven::oci::ParsedDigest::isValid(text);
      try {
        auto parsed = boxhaven::oci::ParsedDigest::parsePathComponent(text);
        if (!valid || parsed.path("/blobs").parent_path() != "/blobs") std::abort();
      } catch (const std::exception&) {
        if (valid) std::abort();
      }
    }
  }
  return 0;
}
