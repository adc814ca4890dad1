#include "app/helpers/sandbox-macos/Fields.h"

#include <cmath>

#include "app/helpers/sandbox-macos/HelperError.h"

namespace corvex {

std::string requestSubject(const JSON& request) {
  const JSON* op = request.find("op");
  if (op && op->stringValue()) return *op->stringValue();
  return "request";
}

std::string requireString(const JSON& request, std::string_view key) {
  const JSON* value = request.find(key);
  if (value && value->stringValue() && !value->stringValue()->empty()) return *value->stringValue();
  throw HelperError(requestSubject(request) + " needs " + std::string(key));
}

std::optional<std::vector<std::string>> stringArray(const JSON* value) {
  if (!value || !value->arrayValue()) return std::nullopt;
  std::vector<std::string> strings;
  for (const JSON& element : *value->arrayValue()) {
    if (element.stringValue()) strings.push_back(*element.stringValue());
  }
  return strings;
}

std::optional<std::string> optionalString(const JSON& request, std::string_view key) {
  const JSON* value = request.find(key);
  if (value && value->stringValue()) return *value->stringValue();
  return std::nullopt;
}

std::optional<std::int64_t> truncateToInt64(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::int64_t optionalInteger(const JSON& request, std::string_view key, std::int64_t fallback) {
  const JSON* value = request.find(key);
  if (!value || !value->numberValue()) return fallback;
  if (auto integer = truncateToInt64(*value->numberValue())) return *integer;
  throw HelperError(requestSubject(request) + " " + std::string(key) + " is out of range");
}

}  // namespace corvex
