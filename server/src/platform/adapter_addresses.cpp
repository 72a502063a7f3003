#include "platform/adapter_addresses.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

namespace brellix::platform {
namespace {

constexpr std::uint32_t kNoRouteMetric = std::numeric_limits<std::uint32_t>::max();

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    timeval timeout{2, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  bool open() const { return fd_ >= 0; }

  // Sends one dump request and hands every answer message to `visit`;
  // false when the exchange fails or the kernel answers an error.
  bool dump(std::uint16_t type, unsigned char family, const std::function<void(const nlmsghdr&)>& visit) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = family;
    if (::send(fd_, &request, request.header.nlmsg_len, 0) < 0) return false;
    std::vector<char> buffer(32768);
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      int remaining = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
           message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_seq != sequence_) continue;
        if (message->nlmsg_type == NLMSG_DONE) return true;
        if (message->nlmsg_type == NLMSG_ERROR) return false;
        visit(*message);
      }
    }
  }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

struct LinkFacts {
  bool up = false;
  bool loopback_or_tunnel = false;
};

struct RouteFacts {
  bool gateway = false;
  std::uint32_t metric = kNoRouteMetric;
};

bool is_tunnel_type(unsigned short type) {
  switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:
      return true;
    default:
      return false;
  }
}

void read_link(const nlmsghdr& message, std::map<int, LinkFacts>& links) {
  if (message.nlmsg_type != RTM_NEWLINK) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
  int length = static_cast<int>(IFLA_PAYLOAD(&message));
  unsigned char operstate = IF_OPER_UNKNOWN;
  for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(attribute) >= 1) {
      operstate = *static_cast<const unsigned char*>(RTA_DATA(attribute));
    }
  }
  LinkFacts facts;
  facts.up = (info->ifi_flags & IFF_UP) != 0 && (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN);
  facts.loopback_or_tunnel = (info->ifi_flags & IFF_LOOPBACK) != 0 || is_tunnel_type(info->ifi_type);
  links[info->ifi_index] = facts;
}

void read_route(const nlmsghdr& message, std::map<int, RouteFacts>& routes) {
  if (message.nlmsg_type != RTM_NEWROUTE) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  if (route->rtm_family != AF_INET6 || route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN) return;
  if (route->rtm_type != RTN_UNICAST) return;
  int length = static_cast<int>(RTM_PAYLOAD(&message));
  int interface = 0;
  std::uint32_t priority = 0;
  bool via = false;
  for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
      std::memcpy(&interface, RTA_DATA(attribute), sizeof interface);
    } else if (attribute->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attribute) >= sizeof priority) {
      std::memcpy(&priority, RTA_DATA(attribute), sizeof priority);
    } else if (attribute->rta_type == RTA_GATEWAY) {
      via = true;
    }
  }
  if (interface == 0) return;
  auto& facts = routes[interface];
  facts.gateway = facts.gateway || via;
  facts.metric = std::min(facts.metric, priority);
}

void read_address(const nlmsghdr& message, const std::map<int, LinkFacts>& links,
                  const std::map<int, RouteFacts>& routes, std::vector<Ipv6AdapterAddress>& out) {
  if (message.nlmsg_type != RTM_NEWADDR) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
  if (info->ifa_family != AF_INET6) return;
  int length = static_cast<int>(IFA_PAYLOAD(&message));
  std::uint32_t flags = info->ifa_flags;
  const void* address = nullptr;
  bool has_lifetime = false;
  for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if ((attribute->rta_type == IFA_ADDRESS || attribute->rta_type == IFA_LOCAL) && RTA_PAYLOAD(attribute) >= 16) {
      if (address == nullptr || attribute->rta_type == IFA_LOCAL) address = RTA_DATA(attribute);
    } else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof flags) {
      std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
    } else if (attribute->rta_type == IFA_CACHEINFO && RTA_PAYLOAD(attribute) >= sizeof(ifa_cacheinfo)) {
      ifa_cacheinfo cache{};
      std::memcpy(&cache, RTA_DATA(attribute), sizeof cache);
      has_lifetime = cache.ifa_valid != 0xFFFFFFFFu;  // the kernel's infinite lifetime
    }
  }
  if (address == nullptr) return;
  Ipv6AdapterAddress record;
  std::memcpy(record.address.data(), address, 16);
  if ((flags & IFA_F_TEMPORARY) != 0) {
    record.suffix_kind = SuffixKind::Random;
  } else if ((flags & IFA_F_PERMANENT) != 0) {
    record.suffix_kind = SuffixKind::Manual;
  } else if (info->ifa_prefixlen == 128 && has_lifetime) {
    record.suffix_kind = SuffixKind::Dhcp;
  } else {
    record.suffix_kind = SuffixKind::LinkLayer;
  }
  record.preferred = (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) == 0;
  const int index = static_cast<int>(info->ifa_index);
  if (auto link = links.find(index); link != links.end()) {
    record.up = link->second.up;
    record.loopback_or_tunnel = link->second.loopback_or_tunnel;
  }
  record.metric = kNoRouteMetric;
  if (auto route = routes.find(index); route != routes.end()) {
    record.has_ipv6_gateway = route->second.gateway;
    record.metric = route->second.metric;
  }
  out.push_back(record);
}

class NetlinkAdapterSource final : public AdapterAddressSource {
 public:
  std::optional<std::vector<Ipv6AdapterAddress>> adapter_addresses() override {
    NetlinkSocket socket;
    if (!socket.open()) return std::nullopt;
    std::map<int, LinkFacts> links;
    std::map<int, RouteFacts> routes;
    std::vector<Ipv6AdapterAddress> out;
    if (!socket.dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& m) { read_link(m, links); })) return std::nullopt;
    if (!socket.dump(RTM_GETROUTE, AF_INET6, [&](const nlmsghdr& m) { read_route(m, routes); })) return std::nullopt;
    if (!socket.dump(RTM_GETADDR, AF_INET6, [&](const nlmsghdr& m) { read_address(m, links, routes, out); })) {
      return std::nullopt;
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<AdapterAddressSource> make_system_adapter_source() { return std::make_shared<NetlinkAdapterSource>(); }

}  // namespace brellix::platform
