// Interface, address and route changes over rtnetlink, in the agent's network namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace boxhaven::vevader::netlink {

/// Sets `name` up or down, and its MTU when given. Throws BoxhavenError `notFound` for an unknown
/// interface, std::system_error when the kernel refuses.
void linkSet(const std::string& name, bool up, std::optional<std::uint32_t> mtu);
/// Adds "address/prefix" (IPv4 or IPv6) to `name`. Throws BoxhavenError `invalidArgument` for text
/// that is not a CIDR address.
void addressAdd(const std::string& name, const std::string& cidr);
/// Adds a link-scope route to "destination[/prefix]" through `name`, with preferred source
/// `source` when not empty.
void routeAddLink(const std::string& name, const std::string& destination,
                  const std::string& source);
/// Adds the default route through `gateway` on `name`.
void routeAddDefault(const std::string& name, const std::string& gateway);

}  // namespace boxhaven::vevader::netlink
