#include "console_channel_view/console_channel_view.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/text_payload.h"
#include "support/unicode.h"

namespace brellix::console_channel_view {

namespace {

constexpr std::uint16_t kPrivate = 205;
constexpr std::uint16_t kPublic = 403;
constexpr std::uint16_t kNotice = 404;
constexpr std::uint16_t kJoined = 406;
constexpr std::uint16_t kParted = 407;
constexpr std::uint16_t kTopic = 410;
constexpr std::uint16_t kEmote = 824;

// The text before the first space and the rest after it; none without a space.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::make_pair(text.substr(0, space), text.substr(space + 1));
}

struct RawEvent {
  std::string_view channel;
  std::string_view sender;
  std::string_view text;
  ConsoleChannelEventKind kind;
};

std::optional<RawEvent> cut_fields(std::uint16_t type, std::string_view payload) {
  switch (type) {
    case kPrivate: {
      const auto space = payload.find(' ');
      if (payload.empty() || space == std::string_view::npos || space == 0 || space + 1 == payload.size()) {
        return std::nullopt;
      }
      return RawEvent{{}, payload.substr(0, space), payload.substr(space + 1), ConsoleChannelEventKind::Private};
    }
    case kPublic:
    case kEmote: {
      auto first = split_once(payload);
      if (!first) return std::nullopt;
      auto second = split_once(first->second);
      if (!second || first->first.empty() || second->first.empty() || second->second.empty()) return std::nullopt;
      std::string_view text = second->second;
      if (type == kEmote && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
      }
      return RawEvent{first->first, second->first, text,
                      type == kEmote ? ConsoleChannelEventKind::Emote : ConsoleChannelEventKind::Public};
    }
    case kNotice:
      if (payload.empty()) return std::nullopt;
      return RawEvent{{}, {}, payload, ConsoleChannelEventKind::Notice};
    case kJoined:
    case kParted: {
      auto first = split_once(payload);
      if (!first) return std::nullopt;
      auto second = split_once(first->second);
      const auto kind = type == kJoined ? ConsoleChannelEventKind::Joined : ConsoleChannelEventKind::Parted;
      if (!second) return RawEvent{first->first, first->second, {}, kind};
      return RawEvent{first->first, second->first, second->second, kind};
    }
    case kTopic: {
      if (payload.empty() || payload.front() == ' ') return std::nullopt;
      auto first = split_once(payload);
      if (!first) return RawEvent{payload, {}, {}, ConsoleChannelEventKind::Topic};
      return RawEvent{first->first, {}, first->second, ConsoleChannelEventKind::Topic};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view kind_name(ConsoleChannelEventKind kind) {
  switch (kind) {
    case ConsoleChannelEventKind::Public: return "public";
    case ConsoleChannelEventKind::Emote: return "emote";
    case ConsoleChannelEventKind::Joined: return "joined";
    case ConsoleChannelEventKind::Parted: return "parted";
    case ConsoleChannelEventKind::Topic: return "topic";
    case ConsoleChannelEventKind::Notice: return "notice";
    case ConsoleChannelEventKind::Private: return "private";
  }
  return "notice";
}

void ConsoleChannelView::accept(registry::OutboundItem item, protocol::Encoding encoding) {
  std::visit(
      [this, encoding](auto& held) {
        using Item = std::decay_t<decltype(held)>;
        if constexpr (!std::is_same_v<Item, registry::BarrierItem>) {
          for (const auto& frame : held.frames) publish_console_frame(*this, frame.view(), encoding);
        }
        if constexpr (std::is_same_v<Item, registry::BarrierItem> ||
                      std::is_same_v<Item, registry::FramesWithReceiptItem>) {
          if (held.reply) (void)held.reply->send(std::monostate{});
        }
      },
      item);
}

std::shared_ptr<ConsoleChannelView> new_console_channel_view() { return std::make_shared<ConsoleChannelView>(); }

void publish_console_frame(ConsoleChannelView& view, std::string_view frame, protocol::Encoding encoding) {
  if (frame.size() < 4) return;
  const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(frame[2]) |
                                               (static_cast<unsigned char>(frame[3]) << 8));
  auto raw = cut_fields(type, frame.substr(4));
  if (!raw) return;
  auto channel = protocol::decode_text(raw->channel, encoding);
  auto sender = protocol::decode_text(raw->sender, encoding);
  auto text = protocol::decode_text(raw->text, encoding);
  if (!channel || !sender || !text) return;
  view.publish(ConsoleChannelEvent{std::move(*channel), std::move(*sender), std::move(*text), raw->kind});
}

std::string console_channel_event_json(const ConsoleChannelEvent& event) {
  // An object's members are written in ascending key order.
  nlohmann::json document = {{"channel", event.channel},
                             {"kind", kind_name(event.kind)},
                             {"sender", event.sender},
                             {"text", event.text}};
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_valid_console_channel_name(std::string_view name) {
  if (name.size() > 256 || support::trim_white_space(name).empty()) return false;
  std::size_t offset = 0;
  while (offset < name.size()) {
    auto code_point = support::next_code_point(name, offset);
    if (!code_point) return false;
    const char32_t c = *code_point;
    if (c == U' ' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace brellix::console_channel_view
