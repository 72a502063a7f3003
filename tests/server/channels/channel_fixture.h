// Channel members with real terminal queues: each test member owns the
// receiving end of its outbound queue and its close signal, so a test reads
// exactly the frames channel code pushed, as "type payload" texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channels/channel_registry.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "runtime/watch.h"
#include "protocol/text_payload.h"

namespace brellix::channels::testing {

inline SessionKey session_key(std::uint8_t n, std::uint64_t generation = 1) {
  SessionKey key;
  key.session_id.bytes[0] = n;
  key.generation = generation;
  return key;
}

// "type payload" for one encoded frame.
inline std::string frame_text(const protocol::SharedBytes& frame) {
  std::string_view cursor = frame.view();
  auto split = protocol::split_frame(cursor);
  if (!split) return "<bad frame>";
  return std::to_string(split->message_type) + " " + std::string(split->payload);
}

inline std::vector<std::string> frame_texts(const std::vector<protocol::SharedBytes>& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) texts.push_back(frame_text(frame));
  return texts;
}

class TestMember {
 public:
  TestMember(std::uint8_t id, std::string nickname, UserLevel level, protocol::Encoding encoding = protocol::Encoding::Cp932, std::size_t capacity = 64) {
    auto [egress, receiver, egress_close, egress_closed] =
        registry::make_terminal_egress(registry::OutboundLimits::without_byte_limit(capacity));
    auto [signal, watch] = runtime::make_watch<bool>(false);
    receiver_ = std::make_unique<registry::OutboundReceiver>(std::move(receiver));
    close_ = std::make_unique<runtime::WatchReceiver<bool>>(std::move(watch));
    member.level = level;
    member.nickname = std::move(nickname);
    member.share_count = 10 + id;
    member.encoding = encoding;
    member.link_speed = 3;
    member.session_key = session_key(id);
    member.egress = std::make_shared<const MemberEgress>(MemberEgress{std::move(egress), std::move(signal)});
  }

  // Every frame pushed so far, in order (one push may carry several).
  std::vector<std::string> received() {
    std::vector<std::string> texts;
    while (auto item = receiver_->try_receive()) {
      if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
        for (const auto& frame : frames->frames) texts.push_back(frame_text(frame));
      }
    }
    return texts;
  }
  // The raw frames of the next push.
  std::vector<protocol::SharedBytes> next_push() {
    auto item = receiver_->try_receive();
    if (!item) return {};
    auto* frames = std::get_if<registry::FramesItem>(&*item);
    if (!frames) return {};
    return std::vector<protocol::SharedBytes>(frames->frames.begin(), frames->frames.end());
  }
  bool close_requested() const { return close_->borrow(); }
  void close_queue() { receiver_->close(); }

  ChannelMember member;

 private:
  std::unique_ptr<registry::OutboundReceiver> receiver_;
  std::unique_ptr<runtime::WatchReceiver<bool>> close_;
};

// Pushes what an operation built, as its caller would.
inline void deliver(std::vector<MemberDelivery> deliveries) {
  deliver_member_frames(std::move(deliveries), ChannelNotificationKind::ChannelMembership);
}

}  // namespace brellix::channels::testing
