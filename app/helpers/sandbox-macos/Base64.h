// Standard base64 (RFC 4648 section 4 alphabet, "=" padding) as the line protocol uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex {

/// Encodes without line breaks, always padded.
std::string base64Encode(std::string_view bytes);

/// Appends the encoding of `bytes` to `out` as the inside of a JSON string written by `JSON`
/// (which writes "/" as "\/"): the same text as serialising a JSON string of base64Encode(bytes),
/// without the quotes, in one pass.
void appendBase64JSONString(std::string_view bytes, std::string& out);

/// Decodes strictly: only alphabet characters and correct padding ("=" or "==" at the very end),
/// length a multiple of four. Anything else (whitespace and line breaks included) gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvex
