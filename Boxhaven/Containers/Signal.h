// Signals by number and by name, for killing processes in the guest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boxhaven {

/// A signal name that is neither a known name nor a decimal number.
class SignalError : public std::runtime_error {
 public:
  enum class Kind { invalidSignal };
  explicit SignalError(std::string name);
  Kind kind() const noexcept { return Kind::invalidSignal; }
  /// The text that failed to parse, as given.
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

/// A signal number. Names map to numbers through the Linux table, whatever the host.
class Signal {
 public:
  static const Signal hup;
  static const Signal intr;  // SIGINT ("int" is a keyword)
  static const Signal quit;
  static const Signal kill;
  static const Signal term;
  static const Signal winch;

  constexpr Signal(std::int32_t rawValue) noexcept : rawValue_(rawValue) {}  // NOLINT: implicit by design

  /// Parses `name`: upper-cased, a leading "SIG" removed, then a decimal number or a key of `map`.
  /// Throws `SignalError` for anything else.
  Signal(std::string_view name, const std::map<std::string, std::int32_t, std::less<>>& map);

  constexpr std::int32_t rawValue() const noexcept { return rawValue_; }

  /// The Linux name-to-number table (65 entries, names without "SIG").
  static const std::map<std::string, std::int32_t, std::less<>>& linux();
  /// The table of the host this runs on; Linux here.
  static const std::map<std::string, std::int32_t, std::less<>>& platform() { return linux(); }

  /// The host's name of this signal without "SIG" (the first name in alphabetical order when
  /// several share a number); none when the number is unknown.
  std::optional<std::string> platformName() const;

  friend constexpr bool operator==(Signal a, Signal b) noexcept { return a.rawValue_ == b.rawValue_; }

 private:
  std::int32_t rawValue_;
};

}  // namespace boxhaven
