// The console channel view: what the console user is sent, as channel
// events for the administration console. The console terminal's drain task
// hands every outbound item to the view, which turns each frame it
// understands (public, emote, join, part, topic, notice, private message)
// into an event and publishes it on a broadcast of 256 events; the console
// stream and the events socket subscribe. Nothing is kept for subscribers
// that come later.
// Publishing happens on the drain task only, one frame at a time;
// subscribing and reading are safe from any task.
// A folder of its own, not part of the administration service: start-up
// makes it before the service and hands it to the console terminal, whose
// drain feeds it every frame the console user is sent, compiled for speed
// like the registry it sits on; the console, the events socket and the
// settings page only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "registry/console_session.h"
#include "runtime/broadcast.h"
#include "protocol/text_payload.h"

namespace brellix::console_channel_view {

enum class ConsoleChannelEventKind : std::uint8_t { Public, Emote, Joined, Parted, Topic, Notice, Private };

// "public", "emote", "joined", "parted", "topic", "notice", "private".
std::string_view kind_name(ConsoleChannelEventKind kind);

struct ConsoleChannelEvent {
  std::string channel;  // empty for private messages and notices
  std::string sender;   // empty for notices and topics
  std::string text;
  ConsoleChannelEventKind kind = ConsoleChannelEventKind::Notice;
  bool operator==(const ConsoleChannelEvent&) const = default;
};

inline constexpr std::size_t kConsoleViewCapacity = 256;

using ConsoleChannelSubscriber = runtime::BroadcastSubscriber<ConsoleChannelEvent>;

class ConsoleChannelView final : public registry::ConsoleChannelView {
 public:
  ConsoleChannelView() : events_(kConsoleViewCapacity) {}

  // Every frame of the item, in order; a barrier or receipt is answered
  // once its frames are published.
  void accept(registry::OutboundItem item, protocol::Encoding encoding) override;

  void publish(ConsoleChannelEvent event) { events_.publish(std::move(event)); }
  ConsoleChannelSubscriber subscribe() { return events_.subscribe(); }

 private:
  runtime::Broadcast<ConsoleChannelEvent> events_;
};

std::shared_ptr<ConsoleChannelView> new_console_channel_view();

// One encoded frame (4-byte header, then the payload) as an event: texts
// are UTF-8 when `utf8`, else CP932. Frames of other types, malformed or
// undecodable ones publish nothing.
void publish_console_frame(ConsoleChannelView& view, std::string_view frame, protocol::Encoding encoding);

// {"channel":…,"kind":…,"sender":…,"text":…}, compact.
std::string console_channel_event_json(const ConsoleChannelEvent& event);

// At most 256 bytes, not only white space, no space byte and no control
// character (U+0000 to U+001F, U+007F to U+009F). Expects UTF-8.
bool is_valid_console_channel_name(std::string_view name);

}  // namespace brellix::console_channel_view
