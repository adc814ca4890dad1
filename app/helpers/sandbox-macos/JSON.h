// The helper's value of every request, reply and event line, with its exact wire rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvex {

/// Thrown by `JSON::parse` for text that is not one JSON document; `what()` says what is wrong
/// and at which byte offset.
class JSONSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A JSON document. Every number is a 64-bit float; booleans are kept apart from numbers; objects
/// keep no key order (a duplicate key in parsed text keeps its last value).
class JSON {
 public:
  using Array = std::vector<JSON>;
  using Object = std::map<std::string, JSON, std::less<>>;
  enum class Kind { boolean, number, string, array, object, null };

  /// Deepest nesting of arrays and objects that `parse` accepts.
  static constexpr int kMaxDepth = 512;

  JSON() = default;  // null
  JSON(bool value) : value_(value) {}
  JSON(double value) : value_(value) {}
  JSON(std::int64_t value) : value_(static_cast<double>(value)) {}
  JSON(int value) : value_(static_cast<double>(value)) {}
  JSON(std::string value) : value_(std::move(value)) {}
  JSON(std::string_view value) : value_(std::string(value)) {}
  JSON(const char* value) : value_(std::string(value)) {}
  JSON(Array value) : value_(std::move(value)) {}
  JSON(Object value) : value_(std::move(value)) {}
  JSON(std::nullptr_t) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }

  /// The payload when the value is of that kind, null otherwise.
  const bool* boolValue() const noexcept { return std::get_if<bool>(&value_); }
  const double* numberValue() const noexcept { return std::get_if<double>(&value_); }
  const std::string* stringValue() const noexcept { return std::get_if<std::string>(&value_); }
  const Array* arrayValue() const noexcept { return std::get_if<Array>(&value_); }
  const Object* objectValue() const noexcept { return std::get_if<Object>(&value_); }

  /// For an object, the value under exactly `key`; null for a missing key or a non-object.
  const JSON* find(std::string_view key) const noexcept;

  /// Parses one document (any kind of value at the top; whitespace around it allowed). Bytes of
  /// 0x80 and above inside strings are taken as they are, so callers with untrusted bytes repair
  /// them first (repairUTF8). Throws JSONSyntaxError for anything else: bad syntax, trailing
  /// bytes, numbers beyond the float range (numbers too small become zero), unpaired surrogate
  /// escapes, raw control characters in strings, nesting deeper than kMaxDepth.
  static JSON parse(std::string_view text);

  /// The compact single-line form: integral numbers below 2^53 in magnitude without fraction or
  /// exponent, other numbers in shortest round-trip form, "/" written as "\/", control
  /// characters escaped, everything else as UTF-8. Empty when the value holds a number that JSON
  /// cannot express (infinite or NaN).
  std::optional<std::string> serialize() const;

  friend bool operator==(const JSON& a, const JSON& b) noexcept { return a.value_ == b.value_; }

 private:
  // Alternatives in the order of Kind.
  std::variant<bool, double, std::string, Array, Object, std::monostate> value_{std::monostate{}};
};

/// Replaces every ill-formed UTF-8 sequence in `bytes` by U+FFFD (one per maximal subpart), so
/// that what is read can always be written back as valid UTF-8.
std::string repairUTF8(std::string_view bytes);

}  // namespace corvex
