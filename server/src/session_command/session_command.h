// The session command: one command or event of a client session on its way
// to the command executor, and the answer the executor gives back. The
// session engine makes one for every client message it does not answer
// itself; the console and the text-command interpreters make client
// messages of their own, run by the same handlers.
//
// The record is a kind (for a client message: which of its type's handlers
// runs) plus the fields its command uses; a field a command does not use
// stays empty. Text fields are slices of the received payload
// (`raw`), decoded by the executor in the sender's encoding (`encoding`).
// A command's handler answers by what it returns (see CommandEnd in
// command_executor.h): its frames, one of the other answer forms below, or
// nothing to say; a command that ends without an answer ends the sending
// session with `Io`.
// A command is moved between tasks, never shared.
// A folder of its own below the listener, the sessions and the command side,
// which all speak these types and none of which may include another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channels/grouped_delivery.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/global_user_list.h"
#include "protocol/hotlist_notices.h"
#include "protocol/link_payloads.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "protocol/server_control.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "protocol/transfer.h"
#include "protocol/user_info.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/queue.h"
#include "session_command/command_kind.h"
#include "session_command/command_text.h"
#include "session_command/login.h"
#include "session_command/peer_address.h"

namespace brellix::session_command {

using FrameList = registry::EncodedFrames;

// Where reply texts go: absent for a protocol message (404 (error notice)
// texts); a service pseudo-user (205 (private message) texts from it); or a
// channel, by its stored name (403 (public channel message) lines from
// "Server").
struct ReplyRoute {
  std::variant<ServiceName, protocol::SharedBytes> target;
};

// The typed value of the client message, as its parser gave it.
using ParsedMessage = std::variant<
    protocol::SharedBytes, protocol::DirectBrowseRequest, protocol::QueueLimitRequest, protocol::TransferRequest,
    protocol::ChannelSetting, protocol::TopicMessage, protocol::ChannelKick, protocol::ChannelInvite,
    protocol::HotlistRequest, protocol::TargetValueCommand, protocol::TargetCommand, protocol::MuzzleCommand,
    std::string, protocol::RegisterCommand, protocol::ServerControlCommand, protocol::FirstAndRest,
    protocol::PortOrSpeedChange, std::uint32_t, protocol::DataPortChange, protocol::LinkPing,
    protocol::FriendsCommand, protocol::GlobalUserListQuery, protocol::TypedPayload, protocol::PrivateMessage,
    protocol::IgnoreCommand, protocol::UserPing, protocol::DataPortError, protocol::WordAndRest,
    protocol::ChannelVoiceCommand, protocol::ChannelMode, protocol::ChannelBanCommand, protocol::ChannelOpChange,
    protocol::ChannelWallop, protocol::PublicMessage, protocol::QuotedTextMessage, protocol::Parsed8120>;

// Replies other than a frame list.
struct PasswordCheckReply {
  enum class Form : std::uint8_t { CheckAnswer = 0, CheckRefusal = 1, Notice = 2, Silent = 3 };
  Form form = Form::Silent;
  std::optional<protocol::SharedBytes> frame;  // every form but Silent
};

// A channel join or part: this client's frames and the notices for the
// other members, delivered once this client's frames are written.
// Discarded unanswered, it releases the frames first, then delivers the batch.
struct MembershipReply {
  channels::PendingMembershipBatch batch;
  FrameList frames;
};

// The elements of a share or search answer: encoded frame bytes, written in
// order; the stream ends when every sender is gone.
using ResultStream = runtime::QueueReceiver<protocol::SharedBytes>;

struct ShareReply {
  std::optional<ResultStream> stream;  // absent: the request failed
};

// The nickname check's answer: its one frame. It has no empty form: a check
// that ends with nothing to say ends its session.
struct NickCheckAnswer {
  protocol::SharedBytes frame;
};

// The channel-query probe's answer: the channel's text, or nothing.
struct ChannelTextAnswer {
  std::optional<protocol::SharedBytes> text;
};

// What a command answers: nothing to say (the empty form of what its caller
// waits for: no frames, a silent password check, an empty membership reply,
// no channel text, an empty share reply), its frames, or one of the other
// forms. A caller that waits for one form and gets another takes the empty
// form of its own.
using CommandAnswer = std::variant<std::monostate, FrameList, NickCheckAnswer, PasswordCheckReply, MembershipReply,
                                   ChannelTextAnswer, ShareReply>;

// A share request's hold on the session's share state: while it lives the
// request counts as one pending batch in the counter it was made with (the
// minimum-share sweep's count of the session's batches in flight); made
// without one it counts nothing. Moved with its command, never shared.
class SharePendingHandle {
 public:
  SharePendingHandle(bool with_additions, std::shared_ptr<std::atomic<std::uint64_t>> pending)
      : pending_(std::move(pending)), with_additions_(with_additions) {
    if (pending_) pending_->fetch_add(1);
  }
  // The moved-from handle counts nothing.
  SharePendingHandle(SharePendingHandle&&) noexcept = default;
  SharePendingHandle& operator=(SharePendingHandle&&) = delete;
  SharePendingHandle(const SharePendingHandle&) = delete;
  SharePendingHandle& operator=(const SharePendingHandle&) = delete;
  ~SharePendingHandle() {
    if (pending_) pending_->fetch_sub(1);
  }

  // The batch adds shares (100, 870, 10300), not only removes them.
  bool with_additions() const { return with_additions_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  bool with_additions_;
};

struct SessionCommand {
  SessionCommandKind kind = SessionCommandKind::ClientMessage;

  std::optional<registry::SessionKey> session;
  std::optional<ReplyRoute> reply_route;
  // The client message: its type and its payload as received (`raw`).
  protocol::Message message;
  // The parser's value; absent when the payload was malformed or the type
  // is taken unparsed.
  std::optional<ParsedMessage> parsed;
  // The sender's text encoding: its text fields are decoded and its answers
  // encoded in it.
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // The channel text a channel-query reply attached to a converted message.
  std::optional<protocol::SharedBytes> attached_text;

  // Command-specific scalars.
  // For 617 (channel list), 827 (full channel list), 830 (channel member names).
  std::optional<std::uint64_t> channel_list;
  std::uint64_t request_time = 0;             // 10112 (linked servers): Unix seconds
  std::uint8_t logged_in = 0;                 // the password check
  protocol::SharedBytes channel;              // the channel-query probe

  // The registered login.
  std::unique_ptr<LoginRequest> login;
  // Share messages: the batch after `message`, and the share state it touches.
  std::vector<protocol::Message> share_batch;
  std::unique_ptr<SharePendingHandle> share_pending;
  // The session's share session, which the share step spools into.
  std::shared_ptr<ShareSession> share_session;

  PeerAddress peer;
};


}  // namespace brellix::session_command
