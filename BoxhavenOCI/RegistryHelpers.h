// Helpers of the registry client shared by its source files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BoxhavenOCI/RegistryClient.h"

namespace boxhaven::oci::detail {

/// `s` with ASCII letters in lower case (header names, schemes, hosts).
std::string lower(std::string s);
/// `s` without leading and trailing blanks, tabs, CRs and LFs.
std::string trim(std::string_view s);

/// The standard reason phrase of an HTTP status ("" when unknown); HTTP/2 sends none.
std::string standardPhrase(long status);
/// A plain decimal of at most 18 digits, else nullopt.
std::optional<std::int64_t> parseDecimal(const std::string& text);
/// An ISO 8601 date-time with optional fractional seconds and zone; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseISO8601(const std::string& text);
/// The registry's JSON error body re-encoded compactly, or nullopt when the body is not one or
/// declares more than 1 MiB.
std::optional<std::string> errorReason(const HTTPResponse& response, bool truncated);

}  // namespace boxhaven::oci::detail
