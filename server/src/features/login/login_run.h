// The state of one registered login between its checks and its activation:
// the request, the reply channel on which exactly one verdict is sent, the
// trace, the name reservation and the decoded texts. Everything it holds is
// released by its destructor, and the password bytes of the request are
// wiped there. Internal to the login command; owned by the login's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/execution.h"
#include "features/login/login_registration.h"
#include "features/login/login_replies.h"
#include "features/login/login_trace.h"
#include "persistence/accounts/offline_messages.h"
#include "registry/login_auth.h"
#include "registry/login_check.h"
#include "registry/peer_address.h"
#include "registry/secret_bytes.h"
#include "session_command/command_executor.h"
#include "session_command/login.h"
#include "settings/store/open_nap_settings.h"
#include "texts/message_renderers.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct LoginRun {
  LoginRun(const Execution& execution, std::unique_ptr<session_command::LoginRequest> request);
  LoginRun(const LoginRun&) = delete;
  LoginRun& operator=(const LoginRun&) = delete;
  ~LoginRun();

  const Execution& execution;
  std::unique_ptr<session_command::LoginRequest> request;
  // The settings the session runs under (the built-in defaults without).
  std::shared_ptr<const settings::OpenNapSettings> settings;
  std::optional<LoginAttemptTrace> trace;
  std::optional<NameReservation> reservation;
  std::string name;
  std::string name_key;
  std::string client;
  registry::PeerAddress address;
  std::string address_text;
  registry::SharedSecret password;
  std::uint64_t now_unix = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // The matching access rule clears the user's consent at every login.
  bool clear_consent = false;
  // The name's unread offline messages, read with the account; absent when
  // they were not read then (the delivery reads them itself).
  std::optional<std::vector<persistence::OfflineMessage>> unread_messages;

  // The verdict, sent once; false when the session's reply channel is gone.
  bool send(session_command::LoginReply reply);
  bool reply_closed() const;
  // Nobody waits for this login any more: its session's reply channel is
  // gone, or its deadline has passed (the session ends at it). Such a login
  // is dropped before any further store or password work.
  bool abandoned() const;
  // `abandoned` as the login-auth gates ask it, once their permit is taken.
  // Refers to this run: only the run's own task awaits those calls.
  registry::StillWanted still_wanted() const;
  // Drops an abandoned login: recorded as disconnected, no verdict.
  session_command::CommandOutcome drop_abandoned();

  // Reject(code): the code sent, or 255 when the channel was closed.
  session_command::CommandOutcome reject(session_command::RegisteredLoginRejection code);
  // Reject(text, code): one type-0 frame with the text (the address goes on
  // the recent-client list while the reconnect cooldown is on). A text that
  // cannot be encoded or framed falls back to the prepared login-failure
  // frame, or to no frame.
  enum class Fallback : std::uint8_t { Prepared, NoFrame };
  session_command::CommandOutcome reject_with_text(std::string_view text, session_command::RegisteredLoginRejection code,
                                                   Fallback fallback);
  // As above, with the text already rendered by its catalogue renderer in the
  // client's encoding (absent when it could not be encoded).
  session_command::CommandOutcome reject_with_payload(const texts::Payload& payload,
                                                      session_command::RegisteredLoginRejection code,
                                                      Fallback fallback);
  session_command::CommandOutcome reject_with_frame(protocol::SharedBytes frame,
                                                    session_command::RegisteredLoginRejection code);
  // Reject(Infrastructure) for an account store that cannot be read: the
  // client is told of the server's fault (key 238, "This server operation
  // is currently unavailable.") rather than closed without a word.
  session_command::CommandOutcome reject_for_server_fault();
  // What a refusal sender takes: the reply channel (moved out), the address
  // and the recent-client list.
  features::LoginRefusalInput refusal_input();
  // The endpoint line, with " result=<word>" when a result is given.
  void write_endpoint_line(std::optional<std::string_view> result) const;
  // The same line as text, without its line feed, with room for
  // `room_after` more bytes.
  std::string endpoint_line(std::optional<std::string_view> result, std::size_t room_after = 1) const;
};

// The form of the registry's addresses.
registry::PeerAddress registry_address(const session_command::PeerAddress& address);

// The ASCII letters lower-cased.
std::string login_ascii_lower(std::string_view text);

// Turns an accepted login into a live session and hands it to the session
// engine; answers 7, a rejection code, or 255.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<session_command::CommandOutcome> activate_login(LoginRun& run,
                                                                  registry::LoginCheckOutcome decision);

}  // namespace brellix::features
