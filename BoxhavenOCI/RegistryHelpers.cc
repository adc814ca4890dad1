#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "BoxhavenOCI/RegistryHelpers.h"

namespace boxhaven::oci::detail {
namespace {

using json = nlohmann::json;
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;

}  // namespace

std::string standardPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::optional<std::int64_t> parseDecimal(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses an ISO 8601 date-time with optional fractional seconds and zone; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseISO8601(const std::string& text) {
  int year, month, day, hour, minute, second;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6) {
    return std::nullopt;
  }
  std::size_t pos = static_cast<std::size_t>(consumed);
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    double scale = 0.1;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  auto t = ::timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::duration<double>(fraction));
}

// The registry's error body re-encoded compactly, or nullopt when it is not one.
std::optional<std::string> errorReason(const HTTPResponse& response, bool truncated) {
  if (truncated) return std::nullopt;
  if (auto length = response.header("content-length")) {
    auto n = parseDecimal(trim(*length));
    if (n && *n > static_cast<std::int64_t>(kErrorBodyLimit)) return std::nullopt;
  }
  try {
    auto body = json::parse(response.body);
    const auto& errors = body.at("errors");
    if (!errors.is_array()) return std::nullopt;
    nlohmann::ordered_json out = {{"errors", nlohmann::ordered_json::array()}};
    for (const auto& e : errors) {
      nlohmann::ordered_json item;
      item["code"] = e.at("code").get<std::string>();
      item["message"] = e.at("message").get<std::string>();
      if (auto d = e.find("detail"); d != e.end() && d->is_string()) item["detail"] = *d;
      out["errors"].push_back(std::move(item));
    }
    return out.dump();
  } catch (...) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace boxhaven::oci::detail
