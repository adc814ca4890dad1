// A guest's hosts table.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boxhaven {

/// What the guest's hosts file holds. The agent writes it from these fields.
struct Hosts {
  /// One line of the table.
  struct Entry {
    std::string ipAddress;
    std::vector<std::string> hostnames;
    std::optional<std::string> comment;

    /// The hosts-file line without its line break: the address, the names after a blank, and
    /// " # <comment> " when there is a comment.
    std::string rendered() const;

    static Entry localHostIPV4(std::optional<std::string> comment = std::nullopt);
    static Entry localHostIPV6(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6LocalNet(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6MulticastPrefix(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6AllNodes(std::optional<std::string> comment = std::nullopt);
    static Entry ipv6AllRouters(std::optional<std::string> comment = std::nullopt);

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  std::vector<Entry> entries;
  std::optional<std::string> comment;

  /// The six standard loopback and IPv6 entries, without comments.
  static Hosts defaultHosts();

  /// The table as hosts-file text: "# <comment>" first when set, then one line per entry, each
  /// ending with a line feed.
  std::string hostsFile() const;

  friend bool operator==(const Hosts&, const Hosts&) = default;
};

}  // namespace boxhaven
