// The operator console's routes: the administrator acts as the console user
// (join, part and speak in channels, private messages, whois, browse) by
// running the command that the matching client message would produce
// through the executor's console instance, and watches the console user's
// channel view as a Server-Sent Events stream. Also the readers of the
// replies (whois, browse rows, error texts) and the documents the routes
// answer with.
// Handlers run one request per task and hold the console session cell only
// to copy a snapshot; the stream feed runs as a task of its own per stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http/message.h"
#include "admin/http/router.h"
#include "channels/channel_registry.h"
#include "console_channel_view/console_session_cell.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "session_command/command_executor.h"
#include "protocol/text_payload.h"

namespace brellix::admin {

struct ConsoleChannelState {
  // The executor's console instance.
  std::shared_ptr<session_command::CommandExecutor> executor;
  std::shared_ptr<console_channel_view::ConsoleSessionCell> cell;
  channels::ChannelContext channels;
  std::shared_ptr<registry::SessionRegistry> registry;
  runtime::Clock* clock = nullptr;
};

// The nine console routes over one shared state.
http::Router console_channel_routes(ConsoleChannelState state);

// 1 to 256 bytes, no White_Space, control character or double quote.
bool is_valid_console_target(std::string_view name);

// The payload of the first type-404 frame that decodes (UTF-8 when `utf8`,
// else CP932).
std::optional<std::string> first_error_text(const registry::EncodedFrames& frames, protocol::Encoding encoding);

struct WhoisTerminal {
  std::optional<std::string> ip;
  std::uint16_t connecting_port = 0;
  std::uint16_t data_port = 0;
  std::string software;
  std::uint64_t login_at = 0;
};

struct WhoisDocument {
  bool online = false;
  std::string name;
  std::string level;
  std::optional<std::uint64_t> online_seconds;
  std::optional<std::string> channels;
  std::optional<std::string> status;
  std::optional<std::uint64_t> shared;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> uploads;
  std::optional<std::uint64_t> speed;
  std::optional<std::string> software;
  std::optional<std::uint64_t> total_downloads;
  std::optional<std::uint64_t> total_uploads;
  std::optional<std::string> ip;
  std::optional<std::string> connecting_port;
  std::optional<std::string> data_port;
  std::optional<std::string> server;
  std::optional<std::uint64_t> last_seen;
  std::vector<WhoisTerminal> terminals;
};

// A 604 (online) or 605 (offline) whois reply frame; nothing for any other
// frame or one whose fields do not decode.
std::optional<WhoisDocument> parse_whois_reply(std::string_view frame, protocol::Encoding encoding);
std::string write_whois_document(const WhoisDocument& document);

struct BrowseRow {
  std::string filename;
  std::uint64_t size = 0;
  std::uint64_t bitrate = 0;
  std::uint64_t frequency = 0;
  std::uint64_t seconds = 0;
};

// A 212 browse result frame; nothing for any other or a malformed one.
std::optional<BrowseRow> parse_browse_row(std::string_view frame, protocol::Encoding encoding);

struct ConsoleChannelMember {
  std::string username;
  std::uint64_t shared_files = 0;
  std::uint8_t link_speed = 0;
};

std::string write_channel_list_document(const std::vector<std::string>& channels);
std::string write_channel_members_document(std::string_view channel, const std::vector<ConsoleChannelMember>& members);

// The console stream's feed: each view event as a "channel_message" event
// (retry 2000) and the comment "keep-alive" every 15 s, queued for the
// stream body; ends when the view closes or the body is gone.
runtime::Awaitable<void> feed_console_channel_stream(console_channel_view::ConsoleChannelSubscriber events,
                                                     runtime::BoundedSender<std::string> stream,
                                                     // kept alive by: the scheduler, which outlives every stream
                                                     runtime::Clock& clock);

}  // namespace brellix::admin
