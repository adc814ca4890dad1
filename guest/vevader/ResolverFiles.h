// The texts of a guest's resolv.conf and hosts file, from the fields of the agent's requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boxhaven::vevader {

struct HostsLine {
  std::string ipAddress;
  std::vector<std::string> hostnames;
  std::optional<std::string> comment;
};

/// "nameserver <a>" per server, then "domain", "search" and "options" lines when given, each
/// ending with a line feed. Throws BoxhavenError `invalidArgument` for a server that is not an IP
/// address, or a word holding white space (it would inject lines into the file).
std::string resolvConf(const std::vector<std::string>& nameservers,
                       const std::optional<std::string>& domain,
                       const std::vector<std::string>& searchDomains,
                       const std::vector<std::string>& options);

/// "# <comment>" when given, then one line per entry: the address, a blank and the names, and
/// " # <comment> " when the entry has one; lines joined by line feeds plus a final one. Throws
/// BoxhavenError `invalidArgument` for an address that is not an IP address, a name holding white
/// space, or a comment holding a line break.
std::string hostsFile(const std::vector<HostsLine>& entries, const std::optional<std::string>& comment);

}  // namespace boxhaven::vevader
