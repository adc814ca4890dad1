#include "Boxhaven/Network/Netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace boxhaven {

namespace {

// Room for one request; the largest we build (a veth pair) needs a few hundred bytes.
constexpr std::size_t kRequestBuffer = 4096;
// Dump answers arrive in batches of up to a page or more per message; take generous reads.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

std::system_error netlinkError(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), "netlink " + what);
}

nlmsghdr* putHeader(char* buffer, std::uint16_t type, std::uint16_t flags) {
  std::memset(buffer, 0, kRequestBuffer);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer);
  message->nlmsg_type = type;
  message->nlmsg_flags = flags;
  return message;
}

ifinfomsg* putLinkHeader(nlmsghdr* message) {
  auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
  info->ifi_family = AF_UNSPEC;
  return info;
}

void putMac(nlmsghdr* message, const MACAddress& mac) {
  auto bytes = mac.bytes();
  mnl_attr_put(message, IFLA_ADDRESS, bytes.size(), bytes.data());
}

// Calls `visit` with each top-level attribute of `message` after its family header.
template <typename Visit>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Visit visit) {
  mnl_attr_parse(
      message, static_cast<unsigned>(headerSize),
      [](const nlattr* attribute, void* data) {
        (*static_cast<Visit*>(data))(attribute);
        return MNL_CB_OK;
      },
      &visit);
}

int collectLinkIndex(const nlmsghdr* message, void* data) {
  auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  *static_cast<std::optional<int>*>(data) = info->ifi_index;
  return MNL_CB_OK;
}

int collectLinkName(const nlmsghdr* message, void* data) {
  auto& names = *static_cast<std::vector<std::string>*>(data);
  forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == IFLA_IFNAME &&
        mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
      names.emplace_back(mnl_attr_get_str(attribute));
    }
  });
  return MNL_CB_OK;
}

std::optional<IPv4Address> ipv4Attribute(const nlattr* attribute) {
  if (mnl_attr_get_payload_len(attribute) != 4) return std::nullopt;
  std::uint32_t networkOrder;
  std::memcpy(&networkOrder, mnl_attr_get_payload(attribute), 4);
  return IPv4Address(ntohl(networkOrder));
}

int collectAddress(const nlmsghdr* message, void* data) {
  auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  if (info->ifa_family != AF_INET) return MNL_CB_OK;
  std::optional<IPv4Address> local, address;
  forEachAttribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == IFA_LOCAL) local = ipv4Attribute(attribute);
    if (mnl_attr_get_type(attribute) == IFA_ADDRESS) address = ipv4Attribute(attribute);
  });
  // On point-to-point links IFA_ADDRESS is the peer; the link's own address is IFA_LOCAL.
  auto own = local ? local : address;
  if (own) static_cast<std::vector<CIDRv4>*>(data)->emplace_back(*own, info->ifa_prefixlen);
  return MNL_CB_OK;
}

int collectRoute(const nlmsghdr* message, void* data) {
  auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (info->rtm_family != AF_INET || info->rtm_dst_len == 0) return MNL_CB_OK;
  forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == RTA_DST) {
      if (auto destination = ipv4Attribute(attribute)) {
        static_cast<std::vector<CIDRv4>*>(data)->emplace_back(*destination, info->rtm_dst_len);
      }
    }
  });
  return MNL_CB_OK;
}

mnl_socket* openSocket() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) throw netlinkError(errno, "socket(NETLINK_ROUTE)");
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    int error = errno;
    mnl_socket_close(socket);
    throw netlinkError(error, "bind(NETLINK_ROUTE)");
  }
  return socket;
}

}  // namespace

Netlink::Netlink() : Netlink(openSocket()) {}

Netlink::Netlink(mnl_socket* socket) : socket_(socket), portId_(mnl_socket_get_portid(socket)) {}

Netlink Netlink::inNamespace(int netnsFd) {
  // A netlink socket stays bound to the namespace it was created in; entering the namespace on a
  // thread of our own leaves every other thread where it was.
  mnl_socket* socket = nullptr;
  int error = 0;
  std::string step;
  std::thread([&] {
    if (setns(netnsFd, CLONE_NEWNET) != 0) {
      error = errno;
      step = "setns(" + std::to_string(netnsFd) + ")";
      return;
    }
    socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket == nullptr) {
      error = errno;
      step = "socket(NETLINK_ROUTE)";
    }
  }).join();
  if (socket == nullptr) throw std::system_error(error, std::generic_category(), step);
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    int bindError = errno;
    mnl_socket_close(socket);
    throw netlinkError(bindError, "bind(NETLINK_ROUTE)");
  }
  return Netlink(socket);
}

Netlink::Netlink(Netlink&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)),
      portId_(other.portId_),
      sequence_(other.sequence_) {}

Netlink& Netlink::operator=(Netlink&& other) noexcept {
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    portId_ = other.portId_;
    sequence_ = other.sequence_;
  }
  return *this;
}

Netlink::~Netlink() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

void Netlink::request(nlmsghdr* message, const std::string& what) {
  message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  dump(message, what, nullptr, nullptr);
}

void Netlink::dump(nlmsghdr* message, const std::string& what,
                   int (*onMessage)(const nlmsghdr*, void*), void* data) {
  message->nlmsg_flags |= NLM_F_REQUEST;
  message->nlmsg_seq = ++sequence_;
  if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) throw netlinkError(errno, what);
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      throw netlinkError(errno, what);
    }
    int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), message->nlmsg_seq,
                            portId_, onMessage, data);
    if (result < 0) throw netlinkError(errno, what);
    if (result == MNL_CB_STOP) return;
  }
}

std::optional<int> Netlink::linkIndex(const std::string& name) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_GETLINK, NLM_F_ACK);
  putLinkHeader(message);
  mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
  std::optional<int> index;
  try {
    dump(message, "RTM_GETLINK(" + name + ")", collectLinkIndex, &index);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENODEV) return std::nullopt;
    throw;
  }
  return index;
}

std::vector<std::string> Netlink::linkNames() {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_GETLINK, NLM_F_DUMP);
  putLinkHeader(message);
  std::vector<std::string> names;
  dump(message, "RTM_GETLINK(dump)", collectLinkName, &names);
  return names;
}

void Netlink::createBridge(const std::string& name, const MACAddress& mac) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  putLinkHeader(message);
  mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
  putMac(message, mac);
  nlattr* linkInfo = mnl_attr_nest_start(message, IFLA_LINKINFO);
  mnl_attr_put_strz(message, IFLA_INFO_KIND, "bridge");
  mnl_attr_nest_end(message, linkInfo);
  request(message, "RTM_NEWLINK(" + name + ")");
}

void Netlink::createVeth(const VethPair& pair) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg* info = putLinkHeader(message);
  if (pair.masterIndex != 0) {
    info->ifi_flags = IFF_UP;
    info->ifi_change = IFF_UP;
  }
  mnl_attr_put_strz(message, IFLA_IFNAME, pair.hostName.c_str());
  mnl_attr_put_u32(message, IFLA_MTU, pair.mtu);
  if (pair.masterIndex != 0) mnl_attr_put_u32(message, IFLA_MASTER, pair.masterIndex);
  nlattr* linkInfo = mnl_attr_nest_start(message, IFLA_LINKINFO);
  mnl_attr_put_strz(message, IFLA_INFO_KIND, "veth");
  nlattr* infoData = mnl_attr_nest_start(message, IFLA_INFO_DATA);
  nlattr* peer = mnl_attr_nest_start(message, VETH_INFO_PEER);
  // The peer's attributes follow an interface header of its own inside the nest.
  putLinkHeader(message);
  mnl_attr_put_strz(message, IFLA_IFNAME, pair.peerName.c_str());
  mnl_attr_put_u32(message, IFLA_MTU, pair.mtu);
  if (pair.peerNetnsFd >= 0) mnl_attr_put_u32(message, IFLA_NET_NS_FD, pair.peerNetnsFd);
  if (pair.peerMac) putMac(message, *pair.peerMac);
  mnl_attr_nest_end(message, peer);
  mnl_attr_nest_end(message, infoData);
  mnl_attr_nest_end(message, linkInfo);
  request(message, "RTM_NEWLINK(" + pair.hostName + ")");
}

bool Netlink::deleteLink(const std::string& name) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_DELLINK, 0);
  putLinkHeader(message);
  mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
  try {
    request(message, "RTM_DELLINK(" + name + ")");
  } catch (const std::system_error& e) {
    if (e.code().value() == ENODEV) return false;
    throw;
  }
  return true;
}

void Netlink::setLinkUp(int index, bool up) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_NEWLINK, 0);
  ifinfomsg* info = putLinkHeader(message);
  info->ifi_index = index;
  info->ifi_flags = up ? IFF_UP : 0;
  info->ifi_change = IFF_UP;
  request(message, "RTM_NEWLINK(index " + std::to_string(index) + ")");
}

void Netlink::setBridgePortIsolated(int index) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_SETLINK, 0);
  ifinfomsg* info = putLinkHeader(message);
  info->ifi_family = AF_BRIDGE;
  info->ifi_index = index;
  nlattr* protocolInfo = mnl_attr_nest_start(message, IFLA_PROTINFO);
  mnl_attr_put_u8(message, IFLA_BRPORT_ISOLATED, 1);
  mnl_attr_nest_end(message, protocolInfo);
  request(message, "RTM_SETLINK(index " + std::to_string(index) + ", isolated)");
}

void Netlink::addAddress(int index, const CIDRv4& cidr) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
  info->ifa_family = AF_INET;
  info->ifa_prefixlen = cidr.prefix().length();
  info->ifa_index = static_cast<unsigned>(index);
  std::uint32_t address = htonl(cidr.address().value());
  mnl_attr_put_u32(message, IFA_LOCAL, address);
  mnl_attr_put_u32(message, IFA_ADDRESS, address);
  if (cidr.prefix().length() < 31)
    mnl_attr_put_u32(message, IFA_BROADCAST, htonl(cidr.upper().value()));
  request(message, "RTM_NEWADDR(" + cidr.description() + ")");
}

void Netlink::addAddress(int index, const CIDRv6& cidr) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
  info->ifa_family = AF_INET6;
  info->ifa_prefixlen = cidr.prefix().length();
  info->ifa_flags = IFA_F_NODAD;
  info->ifa_index = static_cast<unsigned>(index);
  auto bytes = cidr.address().bytes();
  mnl_attr_put(message, IFA_LOCAL, bytes.size(), bytes.data());
  mnl_attr_put(message, IFA_ADDRESS, bytes.size(), bytes.data());
  request(message, "RTM_NEWADDR(" + cidr.description() + ")");
}

void Netlink::addRoute(const CIDRv4& destination, std::optional<IPv4Address> gateway, int index) {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  route->rtm_dst_len = destination.prefix().length();
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_protocol = RTPROT_BOOT;
  route->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  route->rtm_type = RTN_UNICAST;
  if (destination.prefix().length() > 0) {
    mnl_attr_put_u32(message, RTA_DST, htonl(destination.lower().value()));
  }
  if (gateway) mnl_attr_put_u32(message, RTA_GATEWAY, htonl(gateway->value()));
  mnl_attr_put_u32(message, RTA_OIF, static_cast<std::uint32_t>(index));
  request(message, "RTM_NEWROUTE(" + destination.description() + ")");
}

std::vector<CIDRv4> Netlink::ipv4Addresses() {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_GETADDR, NLM_F_DUMP);
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
  info->ifa_family = AF_INET;
  std::vector<CIDRv4> blocks;
  dump(message, "RTM_GETADDR(dump)", collectAddress, &blocks);
  return blocks;
}

std::vector<CIDRv4> Netlink::ipv4Routes() {
  char buffer[kRequestBuffer];
  nlmsghdr* message = putHeader(buffer, RTM_GETROUTE, NLM_F_DUMP);
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  std::vector<CIDRv4> blocks;
  dump(message, "RTM_GETROUTE(dump)", collectRoute, &blocks);
  return blocks;
}

}  // namespace boxhaven
