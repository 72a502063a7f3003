#include "admin/channels/channel_routes.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/management/row_documents.h"
#include "channels/channel_registry.h"
#include "protocol/channel_talk.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "settings/settings_enums.h"
#include "support/unicode.h"
#include "settings/store/snapshot_load.h"
#include "protocol/field_join.h"

namespace brellix::admin {

namespace {

using Json = RowJson;

// The five levels an administrator may name for a channel, in code order.
constexpr std::array<std::string_view, 5> kLevelWords{"leech", "user", "moderator", "admin", "elite"};

constexpr std::array<FieldSpec, 6> kChannelFields{{
    {"name", FieldKind::Text, Presence::Required},
    {"topic", FieldKind::Text, Presence::Required},
    {"private", FieldKind::Boolean, Presence::Required},
    {"minLevel", FieldKind::Word, Presence::Required, kLevelWords},
    {"memberLimit", FieldKind::U16, Presence::DefaultedOrNull},
    {"anonymous", FieldKind::Boolean, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kChannelDocument{"RegisteredChannelDocument", kChannelFields, true};
constexpr std::array<FieldSpec, 1> kChannelNameFields{{{"name", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kChannelNameDocument{"RegisteredChannelNameDocument", kChannelNameFields, true};
constexpr std::array<FieldSpec, 1> kMotdFields{{{"motd", FieldKind::Text, Presence::Required}}};
constexpr documents::DocumentSpec kMotdDocument{"ChannelMotdDocument", kMotdFields, false};

constexpr std::uint16_t kDefaultMemberLimit = 100;

// The size of a frame's payload: the frame less its header.
std::optional<std::uint64_t> payload_of(const protocol::SharedBytes& frame) {
  if (frame.size() < protocol::kFrameHeaderSize) return std::nullopt;
  return frame.size() - protocol::kFrameHeaderSize;
}

// The size check of a text: the answer when it is too large, else none.
std::optional<http::Response> refuse_large(const ManagementState& state, const PayloadMeasure& measure) {
  const auto size = largest_payload(measure);
  return payload_too_large_response(size.has_value(), size.value_or(0), state.backend->payload_limit());
}

http::Response channel_answer(unsigned status, std::string_view name) {
  return json_response(status, dump_row(Json{{"channel", name}}));
}

using ChannelOutcome = std::expected<std::string, channels::ChannelAdminError>;

// A job that did not complete normally (`outcome` null) answers as
// unavailable.
http::Response channel_result_response(const ChannelOutcome* outcome, unsigned success_status) {
  if (!outcome) return channel_error_response(channels::ChannelAdminError::Unavailable);
  if (!*outcome) return channel_error_response(outcome->error());
  return channel_answer(success_status, **outcome);
}

// Channel names as the store's own check takes them: 1 to 32 bytes without
// NUL, line feed or carriage return.
bool is_plain_channel_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// A path segment's text: "%XX" escapes decoded ("+" stays); none for a
// broken escape or bytes that are not UTF-8.
std::optional<std::string> decode_channel_segment(std::string_view text) {
  auto out = http::decode_path_segment(text);
  if (!out || !support::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

runtime::Awaitable<http::Response> save_registered_channel_document(ManagementState state, http::Request request,
                                                                    bool create) {
  http::Response response;
  auto read = read_acted_request(request, kChannelDocument);
  std::optional<channels::ChannelDefinitionRequest> definition;
  if (!read) {
    response = std::move(read.error());
  } else {
    auto& document = read->document;
    const auto level = static_cast<std::uint8_t>(std::get<std::uint64_t>(document[3]));
    channels::ChannelDefinitionRequest made;
    made.name = std::get<std::string>(document[0]);
    made.topic = std::get<std::string>(document[1]);
    made.is_private = std::get<bool>(document[2]);
    const auto* limit = std::get_if<std::uint64_t>(&document[4]);
    made.member_limit = limit ? static_cast<std::uint16_t>(*limit) : kDefaultMemberLimit;
    const auto* anonymous = std::get_if<bool>(&document[5]);
    made.is_anonymous = anonymous && *anonymous;
    if (auto refused = refuse_large(state, [&made](protocol::Encoding encoding) {
          return measure_channel_topic_payload(made.name, made.topic, encoding);
        })) {
      response = std::move(*refused);
    } else {
      made.min_level = level;
      definition = std::move(made);
    }
  }
  if (definition) {
    auto job = [backend = state.backend, definition = std::move(*definition), create] {
      return backend->save_channel(definition, create);
    };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
    response = channel_result_response(ran ? &*ran : nullptr, create ? 201 : 200);
  }
  co_return response;
}

// The force-enter rules keep the channels they name registered.
enum class ForceEnterCheck : std::uint8_t { Clear, InvalidName, UsedByRule, Unavailable };
ForceEnterCheck check_force_enter(const features::ManagementBackend& backend, std::string_view name) {
  const auto& runtime = backend.parts().runtime;
  if (!runtime.settings) return ForceEnterCheck::Clear;
  if (!runtime.database) return ForceEnterCheck::Unavailable;
  auto record = settings::load_settings_snapshot(*runtime.database);
  if (!record) return ForceEnterCheck::Unavailable;
  if (!is_plain_channel_name(name)) return ForceEnterCheck::InvalidName;
  for (const auto& rule : record->settings.force_enter.rules) {
    if (is_plain_channel_name(rule.channel_name) && protocol::equals_ignoring_ascii_case(rule.channel_name, name)) {
      return ForceEnterCheck::UsedByRule;
    }
  }
  return ForceEnterCheck::Clear;
}

using DeleteOutcome = std::variant<ForceEnterCheck, ChannelOutcome>;

runtime::Awaitable<http::Response> delete_channels_registered(ManagementState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kChannelNameDocument);
  if (!read) {
    response = std::move(read.error());
  } else {
    // The settings read and the removal share one job: the rules are read
    // before the store is touched.
    auto job = [backend = state.backend, name = std::get<std::string>(read->document[0])]() -> DeleteOutcome {
      const auto check = check_force_enter(*backend, name);
      if (check != ForceEnterCheck::Clear) return check;
      return backend->delete_channel(name);
    };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!ran) {
      response = channel_error_response(channels::ChannelAdminError::Unavailable);
    } else if (const auto* check = std::get_if<ForceEnterCheck>(&*ran)) {
      switch (*check) {
        case ForceEnterCheck::InvalidName: response = channel_error_response(channels::ChannelAdminError::Invalid); break;
        case ForceEnterCheck::UsedByRule: response = error_response(409, "channel_used_by_force_enter"); break;
        default: response = channel_error_response(channels::ChannelAdminError::Unavailable); break;
      }
    } else {
      response = channel_result_response(&std::get<1>(*ran), 200);
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_channels_motd(ManagementState state, http::Request request) {
  http::Response response;
  const auto found = request.params.find("id");
  auto path_name = decode_channel_segment(found == request.params.end() ? std::string_view() : found->second);
  std::string name = path_name.value_or(std::string());
  auto read = read_acted_request(request, kMotdDocument);
  std::optional<std::string> motd;
  if (!path_name) {
    response = http::text_response(400, "text/plain; charset=utf-8",
                                   "Invalid URL: Cannot parse `id` with value `" + found->second + "` to a `String`");
  } else if (!read) {
    response = std::move(read.error());
  } else if (auto refused = refuse_large(state, [&](protocol::Encoding encoding) {
               return measure_channel_motd_payload(name, std::get<std::string>(read->document[0]), encoding);
             })) {
    response = std::move(*refused);
  } else {
    motd = std::move(std::get<std::string>(read->document[0]));
  }
  if (motd) {
    auto job = [backend = state.backend, name = std::move(name), motd = std::move(*motd)] {
      return backend->set_channel_motd(name, motd);
    };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (ran && *ran) {
      response = channel_answer(200, **ran);
    } else if (ran && ran->error() == channels::ChannelMembershipError::InvalidChannel) {
      response = error_response(404, "channel_not_found");
    } else {
      response = error_response(503, "channel_motd_unavailable");
    }
  }
  co_return response;
}

}  // namespace

std::optional<std::uint64_t> measure_channel_topic_payload(std::string_view name, std::string_view topic, protocol::Encoding encoding) {
  const auto name_bytes = protocol::encode_text(name, encoding);
  const auto topic_bytes = protocol::encode_text(topic, encoding);
  if (!name_bytes || !topic_bytes) return std::nullopt;
  const auto frame = protocol::encode_410_frame(name_bytes->view(), topic_bytes->view(), protocol::kWireMaxPayload);
  // A topic too long for any frame measures what its payload would be, so
  // that the size check refuses it rather than letting an unsendable topic in.
  if (!frame && frame.error().kind == protocol::FrameErrorKind::PayloadTooLarge) return frame.error().payload_length;
  if (!frame) return std::nullopt;
  return payload_of(*frame);
}

std::optional<std::uint64_t> measure_channel_motd_payload(std::string_view name, std::string_view motd, protocol::Encoding encoding) {
  std::optional<std::uint64_t> largest;
  auto keep = [&largest](std::uint64_t size) {
    if (!largest || size > *largest) largest = size;
  };
  for (const auto& frame : channels::encode_channel_motd_frames(name, motd, encoding, protocol::kWireMaxPayload)) {
    if (const auto size = payload_of(frame)) keep(*size);
  }
  // A line too long for any frame has no frame above and would be left out
  // of every delivery: it measures what its payload would be, line by line
  // as the frames are cut, so that the size check refuses it.
  const auto channel = protocol::encode_text(name, encoding);
  const auto sender = protocol::encode_text("Server", encoding);
  if (!channel || !sender) return largest;
  std::size_t at = 0;
  while (at < motd.size()) {
    auto end = motd.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = motd.size();
    auto line = motd.substr(at, end - at);
    at = last ? motd.size() : end + 1;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == ';') continue;
    std::string quoted = "\"";
    for (const char c : line) quoted.push_back(c == '"' ? '`' : c);
    quoted.push_back('"');
    const auto text = protocol::encode_text(quoted, encoding);
    if (!text) continue;
    const auto frame = protocol::encode_channel_emote_frame(channel->view(), sender->view(), text->view(),
                                                            protocol::kWireMaxPayload);
    if (!frame && frame.error().kind == protocol::FrameErrorKind::PayloadTooLarge) keep(frame.error().payload_length);
  }
  return largest;
}

std::optional<std::uint64_t> largest_payload(const PayloadMeasure& measure) {
  const auto cp932 = measure(protocol::Encoding::Cp932);
  const auto utf8 = measure(protocol::Encoding::Utf8);
  if (cp932 && utf8) return std::max(*cp932, *utf8);
  return cp932 ? cp932 : utf8;
}

http::Response channel_error_response(channels::ChannelAdminError error) {
  using channels::ChannelAdminError;
  switch (error) {
    case ChannelAdminError::Invalid: return error_response(400, "invalid_channel");
    case ChannelAdminError::Exists: return error_response(409, "channel_exists");
    case ChannelAdminError::NotFound: return error_response(404, "channel_not_found");
    case ChannelAdminError::TooMany: return error_response(409, "too_many_channels");
    case ChannelAdminError::Conflict: return error_response(409, "channel_conflict");
    case ChannelAdminError::Unavailable: break;
  }
  return error_response(503, "channel_unavailable");
}

std::string_view channel_level_word(std::uint8_t level) { return kLevelWords[std::min<std::size_t>(level, 4)]; }

std::string write_channel_row(const channels::ChannelPageEntry& row, const ChannelRowContext& context) {
  auto size_or_null = [](std::optional<std::uint64_t> size) { return size ? Json(*size) : Json(nullptr); };
  Json document;
  document["id"] = row.name;
  document["name"] = row.name;
  document["capacity"] = row.member_limit;
  document["requiredLevelName"] = context.required_level_name;
  document["requiredLevel"] = channel_level_word(row.min_level);
  document["private"] = row.is_private;
  document["memberCount"] = row.member_count;
  document["state"] = Json{{"registered", row.stored},
                           {"moderated", (row.modes & channels::kModeModerated) != 0},
                           {"private", row.is_private},
                           {"topicChangeable", (row.modes & channels::kModeTopic) != 0},
                           {"anonymous", row.anonymous}};
  document["topic"] = row.topic;
  document["motd"] = row.motd;
  // Only a registered channel's message of the day is stored, so only that
  // one can be changed.
  document["motdEditable"] = row.stored;
  document["motdPayloadSize"] =
      size_or_null(largest_payload([&row](protocol::Encoding encoding) { return measure_channel_motd_payload(row.name, row.motd, encoding); }));
  document["topicPayloadSize"] = size_or_null(
      largest_payload([&row](protocol::Encoding encoding) { return measure_channel_topic_payload(row.name, row.topic, encoding); }));
  document["payloadLimit"] = context.payload_limit;
  document["bans"] = row.bans;
  document["operators"] = row.operators;
  document["voices"] = row.voices;
  return dump_row(document);
}

void add_registered_channel_routes(http::Router& router, const ManagementState& state) {
  router.route("/api/v1/admin/channels/registered", "POST", [state](http::Request request) {
    return save_registered_channel_document(state, std::move(request), true);
  });
  router.route("/api/v1/admin/channels/registered", "PUT", [state](http::Request request) {
    return save_registered_channel_document(state, std::move(request), false);
  });
  router.route("/api/v1/admin/channels/registered", "DELETE", http::bind_state<delete_channels_registered>(state));
  router.route("/api/v1/admin/channels/{id}/motd", "PUT", http::bind_state<put_channels_motd>(state));
}

PageJob channel_page_job(std::shared_ptr<const features::ManagementBackend> backend) {
  return [backend](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto page = backend->list_channels(backend_request(request));
    if (!page) return std::unexpected(page_error(page.error()));
    const auto names = level_names(*backend);
    const auto limit = backend->payload_limit();
    return render(std::move(*page), [&names, limit](const channels::ChannelPageEntry& row) {
      return write_channel_row(row, ChannelRowContext{names[std::min<std::size_t>(row.min_level, 5)], limit});
    });
  };
}

}  // namespace brellix::admin
