// Whois and whowas. The commands themselves (declared with the other user
// queries in the command frame) live in whois.cpp beside the pieces that
// this header offers to the guild side as well: the whois frame (604)
// builder with every text encoded for the asker, the status text with its
// cloak, friend and shared-size parts, a user's share totals over all of the
// user's terminals, and the whole answer for a user of a guild peer.
// The status text reads the share store on the blocking pool; everything
// else is short and synchronous. Registry and guild locks are held only
// inside their lookups.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/peering/peering.h"
#include "protocol/shared_bytes.h"
#include "registry/terminal.h"
#include "runtime/select.h"
#include "shares/share_error.h"
#include "shares/share_requests.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The extended tail, shown to privileged askers.
struct WhoisTail {
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
  std::string address;
  std::string port;
  std::string data_port;
  std::string contact;  // follows "anon@"
  std::string server;
};

struct WhoisAnswer {
  std::string_view nick_bytes;  // as the asker wrote it, sent as is
  std::uint8_t level = 1;
  std::string level_suffix;  // appended to the level's display name
  std::uint64_t online_seconds = 0;
  std::vector<std::string> channels;
  std::string status;
  std::uint64_t shared = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint8_t link_speed = 0;
  std::string client;
  std::optional<WhoisTail> extended;
};

// One whois answer (604), or none when a text cannot be encoded for the asker or the
// frame does not fit.
std::optional<protocol::SharedBytes> build_whois_frame(const CommandRuntime& runtime, const WhoisAnswer& answer,
                                                       protocol::Encoding encoding);

// 0 for the first named client program's layout, 1 for the second, 2 for
// every other client.
std::uint8_t classify_client_kind(std::string_view client);

// "Active", the cloak mark, " Friend" when the target's hotlist holds the
// asker, and the shared-size line while a share store is configured.
runtime::Awaitable<std::string> whois_status_text(CommandRuntime runtime, registry::TerminalIdentity target,
                                                  registry::TerminalIdentity asker);

// Files and bytes over every terminal of the user, each sum saturating;
// the first share-store error otherwise. Blocking.
std::expected<shares::ShareTotals, shares::ShareStoreError> sum_user_share_totals(const shares::ShareStore& store,
                                                                                 registry::SessionRegistry& registry,
                                                                                 std::string_view name_key);

// The entry as the guild presents it, with its peer's server name; none
// when unknown, hidden or its peer is not in the peer table.
std::optional<std::pair<RemoteGuildUser, std::string>> resolve_guild_whois_target(GuildService& guild,
                                                                                   std::string_view nick);

// The whois of a user of a guild peer: one whois answer, or none when no guild
// runs, the name belongs to a linked server's user, the guild does not
// know it, or the frame cannot be built.
std::optional<registry::EncodedFrames> guild_whois_frames(const CommandRuntime& runtime, std::string_view nick_bytes,
                                                          protocol::Encoding encoding, std::string_view target, bool extended);

}  // namespace brellix::features
