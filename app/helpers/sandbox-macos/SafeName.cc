#include "app/helpers/sandbox-macos/SafeName.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace corvex {

namespace {
bool keptASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Fallback when ICU cannot segment (it only fails for lack of memory): one "_" per code point.
std::string safeNameByCodePoint(std::string_view reference) {
  std::string out;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    out += c < 0x80 && keptASCII(static_cast<char>(c)) ? static_cast<char>(c) : '_';
  }
  return out;
}
}  // namespace

std::string safeName(std::string_view reference) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, reference.data(), static_cast<int64_t>(reference.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr,
      &ubrk_close);
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) {
    out = safeNameByCodePoint(reference);
  } else {
    // With a UTF-8 UText, boundaries are byte offsets into `reference`.
    int32_t start = ubrk_first(breaks.get());
    for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE;
         start = end, end = ubrk_next(breaks.get())) {
      const bool kept = end - start == 1 && keptASCII(reference[static_cast<std::size_t>(start)]);
      out += kept ? reference[static_cast<std::size_t>(start)] : '_';
    }
  }
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

}  // namespace corvex
