// Reading fields of a request object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/helpers/sandbox-macos/JSON.h"

namespace corvex {

/// The value of a required string field: present, a string, not empty. Otherwise throws
/// HelperError with the request's "op" (or "request" when "op" is not a string), " needs " and
/// the key.
std::string requireString(const JSON& request, std::string_view key);

/// The string elements of an array in order, other elements skipped; nothing for a non-array
/// (or a missing value).
std::optional<std::vector<std::string>> stringArray(const JSON* value);

/// The string value of an optional field; nothing when it is missing or not a string.
std::optional<std::string> optionalString(const JSON& request, std::string_view key);

/// A number truncated toward zero to a 64-bit signed integer; nothing when it is not finite or
/// falls outside the 64-bit range.
std::optional<std::int64_t> truncateToInt64(double value) noexcept;

/// An optional integer field: `fallback` when it is missing or not a number; the truncated value
/// when it fits 64 bits; HelperError "<op> <key> is out of range" when it does not.
std::int64_t optionalInteger(const JSON& request, std::string_view key, std::int64_t fallback);

/// The request's "op" when it is a string, else "request" (the subject of field errors).
std::string requestSubject(const JSON& request);

}  // namespace corvex
