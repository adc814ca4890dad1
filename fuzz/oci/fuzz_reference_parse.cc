// Reference.parse on arbitrary text: it must either throw invalidArgument or return a reference
// whose text form parses again to the same reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto ref = boxhaven::oci::Reference::parse(text);
    auto again = boxhaven::oci::Reference::parse(ref.description());
    if (!(again == ref)) std::abort();
    ref.normalize();
    (void)ref.description();
  } catch (const boxhaven::BoxhavenError& e) {
    if (!e.isCode(boxhaven::BoxhavenError::Code::invalidArgument)) std::abort();
  }
  return 0;
}
