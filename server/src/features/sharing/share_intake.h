// The share family as a client session meets it (100, 102, 110, 200, 211,
// 870, 9274, 10300): whether a message goes on to the share step, what a
// message refused before it is answered with, which messages add shares,
// which browse waits for the session's own changes, and which waiting hash
// attaches a list change takes back. The session reads the frames, keeps
// its once-only flags and writes what these give it.
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "protocol/frame.h"
#include "protocol/share_request.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "session_command/session_command.h"
#include "settings/settings_enums.h"

namespace brellix::features {

class SessionShareRuntime;

// What a session does with a share message before the share step.
enum class ShareAdmission : std::uint8_t {
  // Handed on to the share step.
  Forward,
  // The run has no share runtime: logged as "runtime-unavailable" every time.
  RuntimeUnavailable,
  // No usable share session: the share-unavailable notice, once a session.
  StorageUnavailable,
  // No session key: logged as "session-unavailable" every time.
  SessionUnavailable,
};

// `share_keyed`: the share side is the session's own; `share_session`: the
// session's, opened first when its login left it due; `runtime`: the run's
// share side, absent when the share store did not open.
ShareAdmission admit_share_message(const SessionShareRuntime* runtime, bool share_keyed,
                                   const session_command::ShareSession* share_session, bool has_session_key);

// The error id of the event line of a refusal logged every time.
std::string_view share_refusal_id(ShareAdmission admission);

// "BRELLIX_SHARE_COMMAND_DEGRADED <label> <error id> message_type=<type>".
void log_share_refusal(std::string_view label, std::string_view error_id, std::uint16_t message_type);

// What a share message refused before the share step ends with: a search
// (200) its search end (202), a browse (211) the browse end (213) echoing
// its payload, a hash find (9274) the hash reply "end <root> 0" (9275);
// nothing for the other types and for a 9274 that names no root. A 202 or
// 213 that cannot be built is logged and left out; a 9275 that cannot be
// built is a framing failure, which ends the session.
struct ShareRefusalAnswer {
  std::optional<protocol::SharedBytes> frame;
  bool framing_failed = false;
};
ShareRefusalAnswer share_refusal_answer(const protocol::Message& message, std::uint64_t max_payload,
                                        std::string_view label);

// The 404 (error notice) with the share-unavailable text of `locale`;
// nothing when it cannot be built.
std::optional<protocol::SharedBytes> share_unavailable_notice(settings::ProtocolLocale locale,
                                                              protocol::Encoding encoding, std::size_t max_payload);

// Whether a share-list message adds shares (100, 870, 10300): a batch that
// holds one counts as an upload for the minimum-share sweep.
constexpr bool adds_shares(std::uint16_t type) { return type == 100 || type == 870 || type == 10300; }

// Whether `message` browses (211) the session's own user, named as its
// login was, letters of either case: the changes sent before it are
// committed first.
bool is_own_browse(const protocol::Message& message, std::string_view user_name);

// The files a share-list message names, for the hash attaches still waiting
// on them: `take_back(&raw_path)` for each file it adds or removes,
// `take_back(nullptr)` for a remove-all (110); nothing for a message that
// does not parse.
template <typename TakeBack>
void for_each_named_share(const protocol::Message& message, TakeBack&& take_back) {
  auto parsed = protocol::parse_share_request(message);
  if (!parsed) return;
  std::visit(
      [&take_back](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, protocol::Share> || std::is_same_v<T, protocol::ShareGeneric>) {
          take_back(&request.entry.raw_path);
        } else if constexpr (std::is_same_v<T, protocol::ShareBatch>) {
          for (const auto& entry : request.entries) take_back(&entry.raw_path);
        } else if constexpr (std::is_same_v<T, protocol::Unshare>) {
          take_back(&request.raw_path);
        } else if constexpr (std::is_same_v<T, protocol::UnshareAll>) {
          take_back(static_cast<const std::string*>(nullptr));
        }
      },
      parsed->request);
}

}  // namespace brellix::features
