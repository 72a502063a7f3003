#include "admin/console/console_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <utility>
#include <variant>

#include "admin/access/auth.h"
#include "admin/errors.h"
#include "admin/documents/reader.h"
#include "admin/users/terminal_address.h"
#include "channels/channel_views.h"
#include "features/command/client_text.h"
#include "features/command/message_catalogue.h"
#include "channels/grouped_delivery.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/terminal_lookups.h"
#include "runtime/select.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {

using namespace std::chrono_literals;
using console_channel_view::ConsoleSnapshot;
using session_command::SessionCommand;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::uint16_t kErrorText = 404;
constexpr std::uint16_t kJoinAcknowledged = 405;
constexpr std::size_t kTextLimit = 4096;
constexpr std::size_t kBrowseRowLimit = 20'000;
constexpr std::chrono::seconds kBrowseLimit{30};
constexpr std::chrono::seconds kStreamKeepAlive{15};
constexpr std::size_t kStreamQueue = 16;

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

constexpr std::array<FieldSpec, 1> kChannelFields{{{"channel", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kMembershipBody{"MembershipBody", kChannelFields, false};
constexpr documents::DocumentSpec kMembersQuery{"ConsoleMembersQuery", kChannelFields, false};
constexpr std::array<FieldSpec, 2> kSpeakFields{{{"channel", FieldKind::Text, Presence::Required},
                                                 {"text", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kSpeakBody{"SpeakBody", kSpeakFields, false};
constexpr std::array<FieldSpec, 2> kMessageFields{{{"target", FieldKind::Text, Presence::Required},
                                                   {"text", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kPrivateMessageBody{"PrivateMessageBody", kMessageFields, false};
constexpr std::array<FieldSpec, 1> kTargetFields{{{"target", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kTargetBody{"TargetBody", kTargetFields, false};

std::optional<std::uint16_t> frame_type(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(frame[2]) |
                                    (static_cast<unsigned char>(frame[3]) << 8));
}

bool has_frame_type(const registry::EncodedFrames& frames, std::uint16_t type) {
  for (const auto& frame : frames) {
    if (frame_type(frame.view()) == type) return true;
  }
  return false;
}

// Digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string dump(const Json& document) { return document.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& document) {
  return document.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool has_principal(const http::Request& request) { return request.extensions.get<AuthenticatedAdmin>() != nullptr; }

// The text is sent untrimmed, but must hold more than white space.
bool is_speakable(std::string_view text) {
  return !support::trim_white_space(text).empty() && text.size() <= kTextLimit;
}

// The command the console user's own client message would become.
SessionCommand console_command(const ConsoleSnapshot& console, std::uint16_t type, protocol::SharedBytes payload) {
  SessionCommand command;
  command.kind = session_command::SessionCommandKind::ClientMessage;
  command.session = console.key;
  command.message = protocol::Message{type, std::move(payload)};
  command.encoding = console.encoding;
  command.parsed = features::parse_catalogued_message(command.message, console.encoding);
  return command;
}

// Runs the command and takes its answer; none when it ended without one.
template <typename Reply>
// kept alive by: the handler, whose state owns the executor and awaits this call
runtime::Awaitable<std::optional<Reply>> run_console_command(session_command::CommandExecutor& executor,
                                                             SessionCommand command) {
  auto running = executor.execute_session_command(std::move(command));
  auto end = co_await std::move(running);
  co_return session_command::answer_as<Reply>(std::move(end));
}

// --- join and part ---------------------------------------------------------

runtime::Awaitable<http::Response> run_console_membership(ConsoleChannelState state, std::string channel, bool join) {
  http::Response response = bare_response(400);
  std::optional<ConsoleSnapshot> console;
  std::optional<protocol::SharedBytes> name;
  if (console_channel_view::is_valid_console_channel_name(channel)) {
    console = state.cell->snapshot();
    if (!console) response = bare_response(503);
  }
  if (console) {
    auto encoded = protocol::encode_text(channel, console->encoding);
    if (encoded) name = std::move(*encoded);
  }
  if (console && name) {
    auto command = console_command(*console, join ? 400 : 401, *name);
    auto running = run_console_command<session_command::MembershipReply>(*state.executor, std::move(command));
    auto reply = co_await std::move(running);
    if (!reply) {
      response = bare_response(503);
    } else {
      const bool rejected = has_frame_type(reply->frames, kErrorText);
      const bool confirmed = !join || has_frame_type(reply->frames, kJoinAcknowledged);
      console_channel_view::forward_console_reply(console->egress, std::move(reply->frames), join ? "join" : "part");
      // The console's own lines are queued first; then the other members hear of it.
      (void)reply->batch.flush();
      response = !rejected && confirmed ? json_response(200, R"({"ok":true})")
                                        : json_response(409, R"({"error":"console_channel_rejected","ok":false})");
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> console_channel_membership(ConsoleChannelState state, http::Request request,
                                                              bool join) {
  http::Response response = bare_response(401);
  if (has_principal(request)) {
    auto body = documents::read_json_document(request.headers, request.body, kMembershipBody);
    if (!body) {
      response = body.error().answer();
    } else {
      auto running = run_console_membership(std::move(state), std::get<std::string>((*body)[0]), join);
      response = co_await std::move(running);
    }
  }
  co_return response;
}

// --- speech, private messages, whois and browse ------------------------------

// A console request whose body's texts become the payload of one client
// message: the snapshot and the command, or the answer when the request
// ends before anything runs.
struct PreparedCommand {
  std::optional<ConsoleSnapshot> console;
  std::optional<SessionCommand> command;
  http::Response response = bare_response(401);
};

// `valid` checks the body's texts; the payload is the texts in the console's
// encoding, joined by single spaces.
PreparedCommand prepare_console_command(const ConsoleChannelState& state, const http::Request& request,
                                        const documents::DocumentSpec& spec,
                                        bool (*valid)(const std::vector<std::string>&), std::uint16_t type) {
  PreparedCommand prepared;
  if (!has_principal(request)) return prepared;
  auto body = documents::read_json_document(request.headers, request.body, spec);
  if (!body) {
    prepared.response = body.error().answer();
    return prepared;
  }
  std::vector<std::string> texts;
  for (auto& value : *body) texts.push_back(std::move(std::get<std::string>(value)));
  prepared.response = bare_response(400);
  if (!valid(texts)) return prepared;
  prepared.console = state.cell->snapshot();
  if (!prepared.console) {
    prepared.response = bare_response(503);
    return prepared;
  }
  std::string payload;
  for (const auto& text : texts) {
    auto encoded = protocol::encode_text(text, prepared.console->encoding);
    if (!encoded) return prepared;
    if (!payload.empty()) payload += ' ';
    payload.append(encoded->view());
  }
  prepared.command = console_command(*prepared.console, type, protocol::SharedBytes::copy_of(payload));
  return prepared;
}

bool valid_speech(const std::vector<std::string>& texts) {
  return console_channel_view::is_valid_console_channel_name(texts[0]) && is_speakable(texts[1]);
}
bool valid_private_message(const std::vector<std::string>& texts) {
  return is_valid_console_target(texts[0]) && is_speakable(texts[1]) &&
         texts[1].find_first_of("\r\n") == std::string::npos;
}
bool valid_target(const std::vector<std::string>& texts) { return is_valid_console_target(texts[0]); }

// Speech in a channel and private messages: one exchange, each with its own
// answer. A refused speech is still answered 200 with `ok` false.
runtime::Awaitable<http::Response> console_text_message(ConsoleChannelState state, http::Request request,
                                                        bool speech) {
  PreparedCommand prepared =
      speech ? prepare_console_command(state, request, kSpeakBody, &valid_speech, 402)
             : prepare_console_command(state, request, kPrivateMessageBody, &valid_private_message, 205);
  http::Response response = std::move(prepared.response);
  if (prepared.command) {
    auto running = run_console_command<session_command::FrameList>(*state.executor, std::move(*prepared.command));
    auto reply = co_await std::move(running);
    if (!reply) {
      response = bare_response(503);
    } else {
      const bool rejected = has_frame_type(*reply, kErrorText);
      const auto message = text_or_null(first_error_text(*reply, prepared.console->encoding));
      console_channel_view::forward_console_reply(prepared.console->egress, std::move(*reply), speech ? "speak" : "im");
      if (speech) {
        response = json_response(200, dump(Json{{"message", message}, {"ok", !rejected}}));
      } else if (rejected) {
        response =
            json_response(409, dump(Json{{"error", "console_im_rejected"}, {"message", message}, {"ok", false}}));
      } else {
        response = json_response(200, dump(Json{{"ok", true}, {"sender", prepared.console->name}}));
      }
    }
  }
  co_return response;
}

std::vector<WhoisTerminal> whois_terminals(registry::SessionRegistry& registry, std::string_view name) {
  std::vector<WhoisTerminal> terminals;
  auto details = registry::list_terminal_details(registry, registry::name_key(name));
  if (!details || details->size() < 2) return terminals;
  for (const auto& detail : *details) {
    // The registry keeps the remote port as a number already.
    terminals.push_back(WhoisTerminal{terminal_address_text(detail.peer_address), detail.remote_port,
                                      detail.data_port, detail.client_info, detail.login_time});
  }
  return terminals;
}

runtime::Awaitable<http::Response> console_whois(ConsoleChannelState state, http::Request request) {
  PreparedCommand prepared = prepare_console_command(state, request, kTargetBody, &valid_target, 603);
  http::Response response = std::move(prepared.response);
  if (prepared.command) {
    auto running = run_console_command<session_command::FrameList>(*state.executor, std::move(*prepared.command));
    auto reply = co_await std::move(running);
    if (!reply) {
      response = bare_response(503);
    } else {
      std::optional<WhoisDocument> document;
      for (const auto& frame : *reply) {
        document = parse_whois_reply(frame.view(), prepared.console->encoding);
        if (document) break;
      }
      if (!document) {
        response = json_response(
            404, dump(Json{{"error", "whois_not_found"},
                           {"message", text_or_null(first_error_text(*reply, prepared.console->encoding))}}));
      } else {
        if (document->online && state.registry) document->terminals = whois_terminals(*state.registry, document->name);
        response = json_response(200, write_whois_document(*document));
      }
    }
  }
  co_return response;
}

struct BrowseNext {
  std::optional<protocol::SharedBytes> frame;  // none: the stream ended
  bool timed_out = false;
};

runtime::Awaitable<http::Response> console_browse(ConsoleChannelState state, http::Request request) {
  PreparedCommand prepared =
      prepare_console_command(state, request, kTargetBody, &valid_target, 211);
  http::Response response = std::move(prepared.response);
  if (prepared.command) {
    auto running = run_console_command<session_command::ShareReply>(*state.executor, std::move(*prepared.command));
    auto reply = co_await std::move(running);
    if (!reply || !reply->stream) {
      response = bare_response(503);
    } else {
      const protocol::Encoding encoding = prepared.console->encoding;
      const auto deadline = state.clock->now() + kBrowseLimit;
      Json files = Json::array();
      std::size_t rows = 0;
      std::optional<std::string> message;
      bool complete = false;
      bool reading = true;
      while (reading) {
        auto waiting = runtime::select(
            runtime::branch(reply->stream->source(),
                            [](std::expected<protocol::SharedBytes, runtime::QueueError>&& got) {
                              BrowseNext next;
                              if (got) next.frame = std::move(*got);
                              return std::optional<BrowseNext>(std::move(next));
                            }),
            runtime::branch(runtime::deadline(*state.clock, deadline),
                            [](std::monostate) { return std::optional<BrowseNext>(BrowseNext{std::nullopt, true}); }));
        BrowseNext next = co_await std::move(waiting);
        if (next.timed_out) {
          reading = false;
        } else if (!next.frame) {
          complete = true;
          reading = false;
        } else if (const auto type = frame_type(next.frame->view()); type == kErrorText) {
          if (!message) message = features::decode_client_text(next.frame->view().substr(4), encoding);
        } else if (type == 213) {
          complete = true;
          reading = false;
        } else if (rows < kBrowseRowLimit) {
          if (auto row = parse_browse_row(next.frame->view(), encoding)) {
            files.push_back(Json{{"bitrate", row->bitrate},
                                 {"filename", row->filename},
                                 {"frequency", row->frequency},
                                 {"seconds", row->seconds},
                                 {"size", row->size}});
            ++rows;
          }
        }
      }
      // Producers still sending find the stream closed.
      reply->stream.reset();
      response = json_response(
          200, dump(Json{{"complete", complete}, {"files", std::move(files)}, {"message", text_or_null(message)}}));
    }
  }
  co_return response;
}

// --- channel list, members and the stream ------------------------------------

runtime::Awaitable<http::Response> console_channel_list(ConsoleChannelState state, http::Request request) {
  http::Response response = bare_response(401);
  if (has_principal(request)) {
    std::vector<std::string> names;
    if (auto console = state.cell->snapshot()) names = channels::list_session_channel_names(state.channels, console->key);
    response = json_response(200, write_channel_list_document(names));
  }
  co_return response;
}

runtime::Awaitable<http::Response> console_channel_members(ConsoleChannelState state, http::Request request) {
  http::Response response = bare_response(401);
  if (has_principal(request)) {
    auto query = documents::read_query_document(request.target, kMembersQuery);
    if (!query) {
      response = query.error().answer();
    } else if (const auto& channel = std::get<std::string>((*query)[0]);
               !console_channel_view::is_valid_console_channel_name(channel)) {
      response = bare_response(400);
    } else {
      auto console = state.cell->snapshot();
      const registry::UserLevel level = console ? console->level : registry::UserLevel{5};
      auto listed = channels::list_channel_members_for_viewer(state.channels, channel, level);
      if (!listed) {
        response = json_response(404, R"({"error":"console_channel_not_found"})");
      } else {
        std::vector<ConsoleChannelMember> members;
        for (const auto& member : *listed) {
          members.push_back({member.shown_name, member.share_count, member.link_speed});
        }
        response = json_response(200, write_channel_members_document(channel, members));
      }
    }
  }
  co_return response;
}

class ConsoleStreamBody final : public http::BodyStream {
 public:
  explicit ConsoleStreamBody(runtime::QueueReceiver<std::string> events) : events_(std::move(events)) {}
  runtime::Awaitable<std::optional<std::string>> next() override {
    std::optional<std::string> event;
    auto receiving = events_.receive();
    auto received = co_await std::move(receiving);
    if (received) event = std::move(*received);
    co_return event;
  }

 private:
  runtime::QueueReceiver<std::string> events_;
};

runtime::Awaitable<http::Response> console_channel_stream(ConsoleChannelState state, http::Request request) {
  http::Response response = bare_response(401);
  auto executor = co_await boost::asio::this_coro::executor;
  if (has_principal(request)) {
    auto [sender, receiver] = runtime::make_bounded_queue<std::string>(kStreamQueue);
    auto feed = feed_console_channel_stream(state.cell->subscribe(), std::move(sender), *state.clock);
    boost::asio::co_spawn(executor, std::move(feed), boost::asio::detached);
    response = http::event_stream_response(std::make_shared<ConsoleStreamBody>(std::move(receiver)));
  }
  co_return response;
}

}  // namespace

bool is_valid_console_target(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  std::size_t offset = 0;
  while (offset < name.size()) {
    auto code_point = support::next_code_point(name, offset);
    if (!code_point) return false;
    const char32_t c = *code_point;
    if (support::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"') return false;
  }
  return true;
}

std::optional<std::string> first_error_text(const registry::EncodedFrames& frames, protocol::Encoding encoding) {
  for (const auto& frame : frames) {
    if (frame_type(frame.view()) != kErrorText) continue;
    if (auto text = features::decode_client_text(frame.view().substr(4), encoding)) return text;
  }
  return std::nullopt;
}

std::optional<WhoisDocument> parse_whois_reply(std::string_view frame, protocol::Encoding encoding) {
  const auto type = frame_type(frame);
  if (type != 604 && type != 605) return std::nullopt;
  const std::string_view payload = frame.substr(4);
  std::vector<std::string> fields;
  for (const auto& range : protocol::split_fields(payload)) {
    auto text = features::decode_client_text(range.in(payload), encoding);
    if (!text) return std::nullopt;
    fields.push_back(std::move(*text));
  }
  WhoisDocument document;
  if (type == 605) {
    if (fields.size() < 3) return std::nullopt;
    document.name = fields[0];
    document.level = fields[1];
    document.last_seen = unsigned_number(fields[2]);
    return document;
  }
  if (fields.size() < 10) return std::nullopt;
  document.online = true;
  document.name = fields[0];
  document.level = fields[1];
  document.online_seconds = unsigned_number(fields[2]);
  document.channels = std::string(support::trim_white_space(fields[3]));
  document.status = fields[4];
  document.shared = unsigned_number(fields[5]);
  document.downloads = unsigned_number(fields[6]);
  document.uploads = unsigned_number(fields[7]);
  if (auto speed = unsigned_number(fields[8]); speed && *speed <= 255) document.speed = speed;
  document.software = fields[9];
  if (fields.size() >= 17) {
    document.total_downloads = unsigned_number(fields[10]);
    document.total_uploads = unsigned_number(fields[11]);
    document.ip = fields[12];
    document.connecting_port = fields[13];
    document.data_port = fields[14];
    document.server = fields[16];
  }
  return document;
}

std::string write_whois_document(const WhoisDocument& d) {
  OrderedJson document;
  document["online"] = d.online;
  document["name"] = d.name;
  document["level"] = d.level;
  auto put = [&document](const char* key, const auto& value) {
    if (value) document[key] = *value;
  };
  put("onlineSeconds", d.online_seconds);
  put("channels", d.channels);
  put("status", d.status);
  put("shared", d.shared);
  put("downloads", d.downloads);
  put("uploads", d.uploads);
  put("speed", d.speed);
  put("software", d.software);
  put("totalDownloads", d.total_downloads);
  put("totalUploads", d.total_uploads);
  put("ip", d.ip);
  put("connectingPort", d.connecting_port);
  put("dataPort", d.data_port);
  put("server", d.server);
  put("lastSeen", d.last_seen);
  if (!d.terminals.empty()) {
    OrderedJson terminals = OrderedJson::array();
    for (const auto& terminal : d.terminals) {
      OrderedJson entry;
      if (terminal.ip) entry["ip"] = *terminal.ip;
      entry["connectingPort"] = terminal.connecting_port;
      entry["dataPort"] = terminal.data_port;
      entry["software"] = terminal.software;
      entry["loginAt"] = terminal.login_at;
      terminals.push_back(std::move(entry));
    }
    document["terminals"] = std::move(terminals);
  }
  return dump(document);
}

std::optional<BrowseRow> parse_browse_row(std::string_view frame, protocol::Encoding encoding) {
  if (frame_type(frame) != 212) return std::nullopt;
  const std::string_view payload = frame.substr(4);
  const auto fields = protocol::split_fields(payload);
  if (fields.size() < 7) return std::nullopt;
  auto filename = features::payload_field_text(payload, fields, encoding, 1);
  auto size = unsigned_number(fields[3].in(payload));
  auto bitrate = unsigned_number(fields[4].in(payload));
  auto frequency = unsigned_number(fields[5].in(payload));
  auto seconds = unsigned_number(fields[6].in(payload));
  if (!filename || !size || !bitrate || !frequency || !seconds) return std::nullopt;
  return BrowseRow{std::move(*filename), *size, *bitrate, *frequency, *seconds};
}

std::string write_channel_list_document(const std::vector<std::string>& channels) {
  OrderedJson document;
  document["channels"] = channels;
  return dump(document);
}

std::string write_channel_members_document(std::string_view channel, const std::vector<ConsoleChannelMember>& members) {
  OrderedJson document;
  document["channel"] = channel;
  OrderedJson list = OrderedJson::array();
  for (const auto& member : members) {
    OrderedJson entry;
    entry["username"] = member.username;
    entry["sharedFiles"] = member.shared_files;
    entry["linkSpeed"] = member.link_speed;
    list.push_back(std::move(entry));
  }
  document["members"] = std::move(list);
  return dump(document);
}

runtime::Awaitable<void> feed_console_channel_stream(console_channel_view::ConsoleChannelSubscriber events,
                                                     runtime::BoundedSender<std::string> stream,
                                                     // kept alive by: the scheduler, which outlives every stream
                                                     runtime::Clock& clock) {
  using Event = std::optional<std::string>;  // none: the view closed
  runtime::SteadyTime next_tick = clock.now() + kStreamKeepAlive;
  bool running = true;
  while (running) {
    auto waiting = runtime::select(
        runtime::branch(events.source(),
                        [](runtime::BroadcastNext<console_channel_view::ConsoleChannelEvent>&& next)
                            -> std::optional<Event> {
                          if (auto* event = std::get_if<console_channel_view::ConsoleChannelEvent>(&next)) {
                            return Event(http::format_sse_event({"channel_message", std::nullopt, 2000,
                                                                 console_channel_view::console_channel_event_json(*event)}));
                          }
                          if (std::holds_alternative<runtime::BroadcastClosed>(next)) return Event();
                          return std::nullopt;  // lagged: the lost events are skipped
                        }),
        runtime::branch(runtime::deadline(clock, next_tick), [](std::monostate) {
          return std::optional<Event>(Event(http::format_sse_comment("keep-alive")));
        }));
    Event event = co_await std::move(waiting);
    while (next_tick <= clock.now()) next_tick += kStreamKeepAlive;
    if (!event) {
      running = false;
    } else {
      auto reserving = stream.reserve();
      auto slot = co_await std::move(reserving);
      if (!slot) {
        running = false;
      } else {
        std::move(*slot).send(std::move(*event));
      }
    }
  }
}

http::Router console_channel_routes(ConsoleChannelState state) {
  auto shared = std::make_shared<const ConsoleChannelState>(std::move(state));
  http::Router router;
  router.route("/api/v1/console/channel/stream", "GET",
               [shared](http::Request request) { return console_channel_stream(*shared, std::move(request)); });
  router.route("/api/v1/console/channel/join", "POST", [shared](http::Request request) {
    return console_channel_membership(*shared, std::move(request), true);
  });
  router.route("/api/v1/console/channel/part", "POST", [shared](http::Request request) {
    return console_channel_membership(*shared, std::move(request), false);
  });
  router.route("/api/v1/console/channel/speak", "POST",
               [shared](http::Request request) { return console_text_message(*shared, std::move(request), true); });
  router.route("/api/v1/console/channel/channels", "GET",
               [shared](http::Request request) { return console_channel_list(*shared, std::move(request)); });
  router.route("/api/v1/console/channel/members", "GET",
               [shared](http::Request request) { return console_channel_members(*shared, std::move(request)); });
  router.route("/api/v1/console/im", "POST",
               [shared](http::Request request) { return console_text_message(*shared, std::move(request), false); });
  router.route("/api/v1/console/whois", "POST",
               [shared](http::Request request) { return console_whois(*shared, std::move(request)); });
  router.route("/api/v1/console/browse", "POST",
               [shared](http::Request request) { return console_browse(*shared, std::move(request)); });
  return router;
}

}  // namespace brellix::admin
