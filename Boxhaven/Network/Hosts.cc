#include "Boxhaven/Network/Hosts.h"

namespace boxhaven {

std::string Hosts::Entry::rendered() const {
  std::string line = ipAddress;
  if (!hostnames.empty()) {
    for (const auto& name : hostnames) line += " " + name;
  }
  if (comment) line += " # " + *comment + " ";
  return line;
}

Hosts::Entry Hosts::Entry::localHostIPV4(std::optional<std::string> comment) {
  return {"127.0.0.1", {"localhost"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::localHostIPV6(std::optional<std::string> comment) {
  return {"::1", {"localhost", "ip6-localhost", "ip6-loopback"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6LocalNet(std::optional<std::string> comment) {
  return {"fe00::", {"ip6-localnet"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6MulticastPrefix(std::optional<std::string> comment) {
  return {"ff00::", {"ip6-mcastprefix"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6AllNodes(std::optional<std::string> comment) {
  return {"ff02::1", {"ip6-allnodes"}, std::move(comment)};
}
Hosts::Entry Hosts::Entry::ipv6AllRouters(std::optional<std::string> comment) {
  return {"ff02::2", {"ip6-allrouters"}, std::move(comment)};
}

Hosts Hosts::defaultHosts() {
  return {{Entry::localHostIPV4(), Entry::localHostIPV6(), Entry::ipv6LocalNet(),
           Entry::ipv6MulticastPrefix(), Entry::ipv6AllNodes(), Entry::ipv6AllRouters()},
          std::nullopt};
}

std::string Hosts::hostsFile() const {
  std::string text;
  if (comment) text += "# " + *comment + "\n";
  for (const auto& entry : entries) text += entry.rendered() + "\n";
  return text;
}

}  // namespace boxhaven
