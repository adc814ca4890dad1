#include "guest/vevader/Netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "guest/vevader/Errors.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader::netlink {

namespace {

// One request: a header, a fixed body, then attributes, each padded to four bytes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t size) {
    buffer_.resize(NLMSG_LENGTH(size));
    auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    header->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(header), body, size);
    align();
  }
  void attribute(std::uint16_t type, const void* data, std::size_t size) {
    const std::size_t offset = buffer_.size();
    buffer_.resize(offset + RTA_LENGTH(size));
    auto* rta = reinterpret_cast<rtattr*>(buffer_.data() + offset);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
    align();
  }
  void attribute32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof(value)); }

  // Sends the request and reads the kernel's acknowledgement.
  void send(const std::string& what) {
    reinterpret_cast<nlmsghdr*>(buffer_.data())->nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) throwSystemError("socket", "AF_NETLINK");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), buffer_.data(), buffer_.size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      throwSystemError("sendto", "netlink " + what);
    }
    alignas(nlmsghdr) char reply[8192];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), reply, sizeof(reply), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwSystemError("recv", "netlink " + what);
      }
      int length = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, length);
           h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (error->error == 0) return;
          throwSystemError(-error->error, "netlink", what);
        }
      }
    }
  }

 private:
  void align() { buffer_.resize(NLMSG_ALIGN(buffer_.size())); }
  std::vector<char> buffer_;
};

int interfaceIndex(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    fail(BoxhavenError::Code::invalidArgument, "invalid interface name '" + name + "'");
  }
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) fail(BoxhavenError::Code::notFound, "interface '" + name + "' not found");
  return static_cast<int>(index);
}

struct Address {
  int family = AF_INET;
  unsigned char bytes[16] = {};
  int prefix = 0;
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// "address" or "address/prefix"; `defaultPrefix` applies when there is no prefix.
Address parseAddress(const std::string& text, bool allowPrefix, int defaultPrefixV4,
                     int defaultPrefixV6) {
  Address a;
  std::string host = text;
  std::optional<int> prefix;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    if (!allowPrefix) fail(BoxhavenError::Code::invalidArgument, "invalid address '" + text + "'");
    host = text.substr(0, slash);
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      fail(BoxhavenError::Code::invalidArgument, "invalid prefix length in '" + text + "'");
    }
    prefix = std::stoi(digits);
  }
  if (::inet_pton(AF_INET, host.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    a.prefix = prefix.value_or(defaultPrefixV4);
    if (a.prefix > 32) fail(BoxhavenError::Code::invalidArgument, "invalid prefix length in '" + text + "'");
  } else if (::inet_pton(AF_INET6, host.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    a.prefix = prefix.value_or(defaultPrefixV6);
    if (a.prefix > 128) fail(BoxhavenError::Code::invalidArgument, "invalid prefix length in '" + text + "'");
  } else {
    fail(BoxhavenError::Code::invalidArgument, "invalid address '" + text + "'");
  }
  return a;
}

void addRoute(int index, const Address& destination, const Address* source,
              const Address* gateway, unsigned char scope, const std::string& what) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(destination.family);
  body.rtm_dst_len = static_cast<unsigned char>(destination.prefix);
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = RTPROT_STATIC;
  body.rtm_scope = scope;
  body.rtm_type = RTN_UNICAST;
  Message message(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &body, sizeof(body));
  if (destination.prefix > 0) message.attribute(RTA_DST, destination.bytes, destination.size());
  if (source) message.attribute(RTA_PREFSRC, source->bytes, source->size());
  if (gateway) message.attribute(RTA_GATEWAY, gateway->bytes, gateway->size());
  message.attribute32(RTA_OIF, static_cast<std::uint32_t>(index));
  message.send(what);
}

}  // namespace

void linkSet(const std::string& name, bool up, std::optional<std::uint32_t> mtu) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = interfaceIndex(name);
  body.ifi_change = IFF_UP;
  body.ifi_flags = up ? IFF_UP : 0;
  Message message(RTM_NEWLINK, 0, &body, sizeof(body));
  if (mtu) message.attribute32(IFLA_MTU, *mtu);
  message.send("link set " + name);
}

void addressAdd(const std::string& name, const std::string& cidr) {
  const int index = interfaceIndex(name);
  const Address address = parseAddress(cidr, true, 32, 128);
  ifaddrmsg body{};
  body.ifa_family = static_cast<unsigned char>(address.family);
  body.ifa_prefixlen = static_cast<unsigned char>(address.prefix);
  body.ifa_index = static_cast<unsigned>(index);
  body.ifa_scope = RT_SCOPE_UNIVERSE;
  Message message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &body, sizeof(body));
  message.attribute(IFA_LOCAL, address.bytes, address.size());
  message.attribute(IFA_ADDRESS, address.bytes, address.size());
  message.send("address add " + cidr + " dev " + name);
}

void routeAddLink(const std::string& name, const std::string& destination,
                  const std::string& source) {
  const int index = interfaceIndex(name);
  const Address dst = parseAddress(destination, true, 32, 128);
  std::optional<Address> src;
  if (!source.empty()) {
    src = parseAddress(source, false, 32, 128);
    if (src->family != dst.family) {
      fail(BoxhavenError::Code::invalidArgument,
           "route source '" + source + "' and destination '" + destination + "' differ in family");
    }
  }
  addRoute(index, dst, src ? &*src : nullptr, nullptr, RT_SCOPE_LINK,
           "route add " + destination + " dev " + name);
}

void routeAddDefault(const std::string& name, const std::string& gateway) {
  const int index = interfaceIndex(name);
  const Address via = parseAddress(gateway, false, 32, 128);
  Address any;
  any.family = via.family;
  any.prefix = 0;
  addRoute(index, any, nullptr, &via, RT_SCOPE_UNIVERSE,
           "route add default via " + gateway + " dev " + name);
}

}  // namespace boxhaven::vevader::netlink
