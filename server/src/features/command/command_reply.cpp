#include "features/command/command_reply.h"

#include <type_traits>
#include <utility>

namespace brellix::features {

using namespace session_command;

void send_frames(CommandReply& reply, FrameList frames) {
  if (auto* sender = std::get_if<FrameReplySender>(&reply)) {
    (void)sender->send(std::move(frames));
    reply = std::monostate{};
    return;
  }
  send_empty_reply(reply);
}

void send_empty_reply(CommandReply& reply) {
  std::visit(
      [](auto& sender) {
        using Sender = std::decay_t<decltype(sender)>;
        if constexpr (std::is_same_v<Sender, FrameReplySender>) {
          (void)sender.send(FrameList{});
        } else if constexpr (std::is_same_v<Sender, PasswordCheckReplySender>) {
          (void)sender.send(PasswordCheckReply{});
        } else if constexpr (std::is_same_v<Sender, MembershipReplySender>) {
          (void)sender.send(MembershipReply{});
        } else if constexpr (std::is_same_v<Sender, ChannelTextReplySender>) {
          (void)sender.send(std::nullopt);
        } else if constexpr (std::is_same_v<Sender, ShareReplySender>) {
          (void)sender.send(ShareReply{});
        }
        // A nickname check has no empty form: its sender is dropped below.
      },
      reply);
  reply = std::monostate{};
}

void drop_reply(CommandReply& reply) { reply = std::monostate{}; }

}  // namespace brellix::features
