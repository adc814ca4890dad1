// nftables rule sets through libnftables.
#pragma once

#include <stdexcept>
#include <string>

namespace boxhaven {

/// Failure of an nftables command: the command and the library's own error text.
class NFTablesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Runs nftables commands in the calling thread's network namespace.
class NFTables {
 public:
  /// Runs `commands` (one or more commands in nft's own syntax) as one transaction and returns
  /// what they print. Throws NFTablesError "nftables: <first line of commands>: <error text>".
  static std::string run(const std::string& commands);

  /// Whether the table `name` of `family` exists.
  static bool hasTable(const std::string& family, const std::string& name);

  /// Deletes the table `name` of `family`; returns false when it did not exist.
  static bool deleteTable(const std::string& family, const std::string& name);
};

}  // namespace boxhaven
