#include "features/messaging/private_message_services.h"

#include <utility>

#include "features/accounts/accounts.h"
#include "features/channels/channels.h"
#include "features/consent/login_consent.h"
#include "features/moderation/moderation.h"
#include "persistence/accounts/friends.h"

namespace brellix::features {

std::optional<bool> PrivateMessageServices::membership_gate_blocks(const registry::SessionKey& sender,
                                                                          registry::UserLevel level) {
  if (!parts_.channels) return false;
  switch (features::membership_gate_allows(runtime_, *parts_.channels, sender, level)) {
    case features::GateAnswer::Allowed:
      return false;
    case features::GateAnswer::Refused:
      return true;
    case features::GateAnswer::Unreadable:
      break;
  }
  return std::nullopt;
}

runtime::Awaitable<bool> PrivateMessageServices::is_friend_account(std::string_view name) {
  bool is_friend = false;
  if (runtime_.login_auth && runtime_.database) {
    auto lookup = features::lookup_registered_account(runtime_, name);
    auto account = co_await std::move(lookup);
    if (account && *account) {
      auto read = [database = runtime_.database, id = (*account)->id]() -> registry::StoreResult<bool> {
        auto found = persistence::is_friend_account(*database, id);
        return found && *found;
      };
      auto answer = co_await runtime_.login_auth->run_store_call(std::move(read));
      is_friend = answer && *answer;
    }
  }
  co_return is_friend;
}

runtime::Awaitable<std::optional<registry::EncodedFrames>> PrivateMessageServices::limit_queue_request(
    std::string_view sender, bool exempt, bool counted, protocol::Encoding encoding) {
  std::optional<registry::EncodedFrames> stop;
  if (parts_.queue_limiter) {
    const auto verdict = parts_.queue_limiter(sender, exempt, counted);
    if (verdict.verdict == 1) {
      stop.emplace();
    } else if (verdict.verdict >= 2) {
      TransferFloodRequest request{verdict.verdict == 2 ? TransferLimitAnswer::Leech : TransferLimitAnswer::Ban,
                                   verdict.ban_minutes, std::string(sender), TransferFloodKind::Queue, encoding};
      auto flood = handle_transfer_flood(runtime_, std::move(request));
      auto frame = co_await std::move(flood);
      stop.emplace();
      if (frame) stop->push_back(std::move(*frame));
    }
  }
  co_return stop;
}

void PrivateMessageServices::send_im_copies(const registry::SessionKey& sender,
                                                   const registry::SessionBrief& summary,
                                                   std::string_view stored_target, std::string_view typed_target,
                                                   std::string_view text) {
  // The brief's pass saw no other terminal of the sender: nothing to copy.
  if (!summary.may_have_siblings) return;
  // Replies to the consent name (while consent is on) are not copied.
  const auto consent_name = features::consent_name_of(runtime_);
  std::optional<std::string_view> consent;
  if (consent_name) consent = *consent_name;
  const features::PrivateMessageCopy copy{summary.nick, stored_target, typed_target, text, consent};
  features::copy_private_message_to_siblings(runtime_, sender, copy);
}

}  // namespace brellix::features
