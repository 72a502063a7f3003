// Link notices: what local moderators and administrators hear of the link
// network (links set up, refused, lost, and operator notices relayed by a
// linked server as 8015), each as 404 server messages and one admin.action
// event. Never touches a link; renders, records and queues to terminals.
// Safe from any thread; called with the link table lock held or not. Lock
// order: the link table lock (when held) before the session registry's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/codec/link_login.h"
#include "observability/admin_action.h"
#include "observability/operation_log.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "settings/store/live_protocol_locale.h"

namespace brellix::registry {
class SessionRegistry;
}

namespace brellix::links {

struct LinkNoticeCounters {
  std::atomic<std::uint64_t> registry_unavailable{0};
  std::atomic<std::uint64_t> notices_with_failures{0};
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> egress_closed{0};
  std::atomic<std::uint64_t> refused_first{0};   // the terminal's queue was full
  std::atomic<std::uint64_t> refused_second{0};  // the terminal was no longer open
};

struct LinkNoticeContext {
  std::shared_ptr<LinkNoticeCounters> counters = std::make_shared<LinkNoticeCounters>();
  std::string source_name;  // the server, as source of its own notices
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<SharedNameCell> actor_name;  // recorded as actor of the events
  std::uint64_t max_payload = 0;               // of one 404 frame
  // The server's protocol language as saved now: a notice speaks the
  // language of the moment it is sent.
  settings::LiveProtocolLocale language = settings::ProtocolLocale::JaJp;
  observability::OperationRecorder recorder;
};

// The user-mode bit of SERVER notices.
inline constexpr std::uint64_t kServerNoticeBits = 2048;

// The text as 404 frames of at most `max_payload` payload bytes each, cut at
// character boundaries of the encoding (UTF-8 when `encoding`, else CP932).
// Nothing when the text cannot be encoded or one character does not fit.
std::optional<std::vector<protocol::SharedBytes>> encode_server_message_frames(std::string_view text, protocol::Encoding encoding,
                                                                               std::uint64_t max_payload);

// Queues the text to every moderator and administrator whose user mode lets
// `bits` through; the number of terminals that took it.
std::uint64_t send_link_user_mode_notice(const LinkNoticeContext& context, std::string_view text, std::uint64_t bits);
void record_link_admin_action(const LinkNoticeContext& context, std::uint64_t bits, std::string_view text,
                              const std::optional<observability::AdminActionRecord>& details);

// The link events that link supervision reports, one notice kind each.
enum class LinkEventKind : std::uint8_t {
  Relink = 0,            // "LINKREQ2"
  ConnectFailed = 1,     // "LINKERRCONNECT": reason
  Outbound = 2,          // "LINKSRVLOGGED"
  LoggingIn = 3,         // "LINKCONNECTED"
  Refused = 4,           // "LINKLOGINERR": reason
  NoReply = 5,           // "SERVER_LINK_NO_LOGIN_REPLY"
  BadVersion = 6,        // "LINKBADVERSION2": ip, version
  MaxServers = 7,        // "LINKMAXSERVERS2": ip, limit
  NotListed = 8,         // "LINKNOLIST2": ip
  Disabled = 9,          // "SERVER_LINK_DISABLED": ip
  InvalidHandle = 10,    // "LINKINVHANDLE2": ip
  InvalidIp = 11,        // "LINKINVIP2": ip
  InvalidPassword = 12,  // "LINKINVPASS2"
  Inbound = 13,          // "LINKSRVLOGGED2"
  Through = 14,          // "LINKSRVLOGGED3": parent host name
  InvalidParent = 15,    // "INVLINKHANDLE": parent handle
  DuplicateHandle = 16,  // "LINKINVHANDLE4"
};
struct LinkEvent {
  LinkEventKind kind = LinkEventKind::Relink;
  std::string hostname;
  std::string reason;
  std::string ip;
  std::string version;
  std::uint32_t limit = 0;
  std::string parent_hostname;
  std::int64_t parent_handle = 0;
};
// The failure class a link event stores for its server: 0 could not
// connect, 1 refused by the peer or invalid, 2 bad address or password;
// nothing for an event that reports no failure.
std::optional<std::uint8_t> link_failure_kind(LinkEventKind kind);

void notify_link_event(const LinkNoticeContext& context, LinkEvent event);

// A relayed 8015 notice of category `code`, CP932 text; the number of
// terminals that took it (0 when the text is not CP932).
std::uint64_t deliver_link_error_notice(const LinkNoticeContext& context, std::uint8_t code,
                                        std::string_view text_bytes);

// Why servers left the network. Every topology change that removes servers
// names one reason; the servers behind the one a change is about get
// `Behind` (see `record_lost_servers`).
enum class DepartureKind : std::uint8_t {
  LinkLost = 0,       // a direct link ended other than by the shutdown
  QuietClose = 1,     // a direct link ended by the shutdown
  RemoteDelink = 2,   // an inbound 8027; `actor` asked for it
  Displaced = 3,      // a newer announcement took the servers' names
  LocalWithdraw = 4,  // withdrawn here; `actor` asked for it (empty: the administration)
  RemoteQuit = 5,     // an inbound 8004
  Behind = 6,         // reached through `parent_hostname`; told only with `announce`
};
struct DepartureReason {
  DepartureReason() = default;
  DepartureReason(DepartureKind kind, std::string actor = {}, std::string parent_hostname = {}, bool announce = false)
      : kind(kind), actor(std::move(actor)), parent_hostname(std::move(parent_hostname)), announce(announce) {}

  DepartureKind kind = DepartureKind::LinkLost;
  std::string actor;            // RemoteDelink, LocalWithdraw
  std::string parent_hostname;  // Behind
  bool announce = false;        // Behind
};
// The lost-server mark a reason leaves: 3, 4 or 5; none for QuietClose and
// Displaced.
std::optional<std::uint8_t> lost_server_tag(const DepartureReason& reason);

// Tells the operators who take SERVER notices that `hostname` left, and
// records the admin.action event; reasons that announce nothing do nothing.
void notify_server_removed(const LinkNoticeContext& context, std::string_view hostname,
                           const DepartureReason& reason);

}  // namespace brellix::links
