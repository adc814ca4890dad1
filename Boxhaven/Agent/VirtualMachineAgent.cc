#include "Boxhaven/Agent/VirtualMachineAgent.h"

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {

[[noreturn]] void unsupported(const char* operation) {
  throw BoxhavenError(BoxhavenError::Code::unsupported, operation);
}

}  // namespace

void VirtualMachineAgent::sync() { unsupported("sync"); }

void VirtualMachineAgent::writeFile(const std::string&, std::string_view, WriteFileFlags,
                                    std::uint32_t) {
  unsupported("writeFile");
}

void VirtualMachineAgent::closeProcessStdin(const std::string&, const std::optional<std::string>&) {
  unsupported("closeProcessStdin");
}

void VirtualMachineAgent::configureHosts(const Hosts&, const std::string&) {
  unsupported("configureHosts");
}

std::vector<ContainerStatistics> VirtualMachineAgent::containerStatistics(
    const std::vector<std::string>&, StatCategory) {
  unsupported("containerStatistics");
}

void VirtualMachineAgent::setupInterface(const Interface& interface, const std::string& name,
                                         bool setDefaultRoute, Logger* logger) {
  const CIDRv4 ipv4 = interface.ipv4Address();
  const std::optional<CIDRv6> ipv6 = interface.ipv6Address();
  if (logger != nullptr) {
    logger->debug("setting up interface " + name + " with v4 " + ipv4.description() + " v6 " +
                  (ipv6 ? ipv6->description() : std::string("<none>")));
  }

  addressAdd(name, InterfaceAddress{ipv4, ipv6});
  up(name, interface.mtu());
  if (!setDefaultRoute) return;

  const std::optional<IPv4Address> gateway4 = interface.ipv4Gateway();
  const std::optional<IPv6Address> gateway6 = interface.ipv6Gateway();
  // A gateway the kernel cannot reach through the interface's own subnet needs a link route
  // first, or adding the default route through it is refused.
  const bool outside4 = gateway4 && !ipv4.contains(*gateway4);
  const bool outside6 = gateway6 && ipv6 && !ipv6->contains(*gateway6);
  if (outside4 && logger != nullptr) {
    logger->debug("v4 gateway " + gateway4->description() + " is outside subnet " +
                  ipv4.description() + ", adding a route first");
  }
  if (outside6 && logger != nullptr) {
    logger->debug("v6 gateway " + gateway6->description() + " is outside subnet " +
                  ipv6->description() + ", adding a route first");
  }
  if (outside4 || outside6) {
    LinkRoute route;
    if (outside4) {
      route.ipv4Destination = *gateway4;
      route.ipv4Source = ipv4.address();
    }
    if (outside6) {
      route.ipv6Destination = *gateway6;
      route.ipv6Source = ipv6->address();
    }
    routeAddLink(name, route);
  }
  if (!gateway4 && !gateway6 && logger != nullptr) logger->debug("no gateway for " + name);
  routeAddDefault(name, DefaultRoute{gateway4, gateway6});
}

}  // namespace boxhaven
