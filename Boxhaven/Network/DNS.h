// A guest's resolver configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boxhaven {

/// What the guest's resolv.conf holds. The agent writes it from these fields.
struct DNS {
  std::vector<std::string> nameservers;  // IPv4 or IPv6 address texts
  std::optional<std::string> domain;
  std::vector<std::string> searchDomains;
  std::vector<std::string> options;  // resolver option words, written unchanged

  /// A public resolver for callers that have none of their own.
  static const std::vector<std::string> defaultNameservers;

  /// Throws BoxhavenError `invalidArgument` "nameserver '<entry>' is not a valid IPv4 or IPv6
  /// address" for the first entry that is neither.
  void validate() const;

  /// The record as resolv.conf text: nameserver lines, then domain, search and options lines, each
  /// only when it has something to say; every line ends with a line feed.
  std::string resolvConf() const;

  friend bool operator==(const DNS&, const DNS&) = default;
};

}  // namespace boxhaven
