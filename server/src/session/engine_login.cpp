// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine_parts.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "features/login/login_messages.h"
#include "observability/event_line.h"
#include "protocol/login.h"
#include "protocol/text_payload.h"
#include "session/notices.h"

namespace brellix::session::detail {

// ======================================================================
// Login

// Not a coroutine: each kind of message before the login has a frame of its
// own, so that none carries the others' commands and replies, and the login
// itself is a plain call whose step the smallest frame answers. One frame for
// all three was larger than the blocks a worker keeps for frames, and took
// the allocator's slow path at every login.
Awaitable<Step> Engine::login_phase(Message message) {
  const std::uint16_t type = message.message_type;
  if (type == 7) return nickname_check(std::move(message));
  if (type == 11) return password_check(std::move(message));
  auto login = protocol::parse_login(message);
  if (login.is_other_type()) {
    return runtime::ready<Step>(SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type)));
  }
  if (!login.is_parsed()) return runtime::ready<Step>(SessionCloseReason::rejected(LoginFrameError::malformed_login()));
  return runtime::ready<Step>(submit_login(login.value()));
}

Awaitable<Step> Engine::nickname_check(Message message) {
  SessionCommand command = new_command(Kind::NicknameCheck, message);
  auto reply = co_await run_for_reply<session_command::NickCheckAnswer>(std::move(command));
  if (!reply) co_return reply.error();
  co_return co_await write_client_frame(std::move(reply->frame));
}

Awaitable<Step> Engine::password_check(Message message) {
  Step step;
  auto parsed = protocol::parse_password_check(message);
  if (parsed.status() != protocol::ParseStatus::Parsed) co_return step;
  SessionCommand command = new_command(Kind::PasswordCheck, message);
  command.logged_in = 0;
  auto reply = co_await run_for_reply<session_command::PasswordCheckReply>(std::move(command));
  if (!reply) co_return reply.error();
  using Form = session_command::PasswordCheckReply::Form;
  if (reply->form != Form::Silent && reply->frame) step = co_await write_client_frame(*reply->frame);
  if (!step && reply->form == Form::CheckRefusal) {
    step = SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword);
  }
  co_return step;
}

Step Engine::submit_login(const protocol::LoginRequest& login) {
  auto label_text = features::login_client_label(login.client_info.view(), c().encoding);
  if (!label_text) return SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::InvalidLogin);
  if (!c().services->login_settings) {
    return SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::Infrastructure);
  }
  LoginSettings settings = c().services->login_settings();
  auto identity =
      features::build_login_record(registry::SessionId::random(), c().services->clock->system_now(), c().peer,
                                          std::move(*label_text), std::nullopt, settings.identity_text);
  if (!identity) return SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::InvalidLogin);
  identity->local = c().login->local ? *c().login->local : c().peer;
  c().phase = SessionPhase::Authenticating;

  auto request = std::make_unique<session_command::LoginRequest>(c().egress(), c().close_signal(),
                                                                 std::move(*c().login->auth_sender));
  c().login->auth_sender.reset();
  const auto& accepted = c().login->accepted_capabilities;
  if (!accepted.empty()) request->negotiated_capabilities = accepted;
  // The session never acts on 9320 itself, so only the granted list holds it.
  request->capability_9320 = std::ranges::find(accepted, std::uint16_t{9320}) != accepted.end();
  request->fingerprint = c().fingerprint();
  request->nonce = c().login->nonce;
  request->settings = settings.snapshot;
  request->identity = std::move(*identity);
  request->deadline = *c().login->login_deadline;
  request->login = login;
  request->encoding = c().encoding;
  request->compression = c().capabilities.compression;
  request->hash_proof = c().capabilities.hash_proof;
  SessionCommand command = new_command(Kind::RegisteredLogin, Message{});
  command.login = std::move(request);
  return send_command(std::move(command));
}

// The accepted login taken into the session, and its welcome made (without
// the consent notice, which may need a read): a plain call, so that the
// login's settings and the notices' parts stay out of the frame that writes
// the welcome.
Engine::Welcome Engine::accept_login(session_command::LoginAccepted& accepted) {
  // The one reply has come: its channel is not kept for the session, and
  // the rest of the login's parts go once the consent reader has answered.
  c().login->auth_receiver.reset();
  if (c().login->logged_in) std::exchange(c().login->logged_in, nullptr)();
  c().login_completed_at = c().services->clock->now();
  c().share_keyed =
      accepted.session_key && (!c().services->share_runtime || accepted.share_session || accepted.share_due);
  c().set_share_session(std::move(accepted.share_session));
  c().set_terminal_flag(accepted.open_flag.get());
  c().user_name = accepted.user_name;
  if (accepted.registration) c().registration.emplace(std::move(*accepted.registration));
  accepted.registration.reset();
  c().set_session_key(accepted.session_key);
  c().set_channel_list(accepted.channel_list);
  auto& welcome = accepted.welcome;
  c().welcome_skip = welcome.skip;
  // The welcome in the order it is written: the first frame before
  // compression is switched on, the rest after.
  Welcome made;
  auto& frames = made.frames;
  frames.reserve(welcome.list.size() + 6);
  if (welcome.first) frames.push_back(*welcome.first);
  made.uncompressed = frames.size();
  if (!welcome.skip) {
    if (welcome.second) frames.push_back(*welcome.second);
    if (welcome.third) frames.push_back(*welcome.third);
    frames.insert(frames.end(), welcome.list.begin(), welcome.list.end());
  }
  if (welcome.last) frames.push_back(*welcome.last);
  if (c().services->login_settings) {
    LoginSettings settings = c().services->login_settings();
    auto login_notice = login_notice_frame(settings.login_notice_enabled, settings.login_message_sender,
                                           settings.login_notice_body, welcome.skip, c().encoding,
                                           c().services->values.max_payload);
    if (!login_notice) {
      observability::write_event_line("BRELLIX_LOGIN_NOTICE_DEGRADED {} error_id=optional-frame-skipped error={}",
                                      label(), notice_error_text(login_notice.error()));
    } else if (*login_notice) {
      frames.push_back(std::move(**login_notice));
    }
    if (settings.consent_enabled) made.consent = std::make_unique<LoginSettings>(std::move(settings));
  }
  return made;
}

// kept alive by: complete_login's frame, which owns the welcome and awaits this call
Awaitable<void> Engine::add_consent_notice(Welcome& welcome) {
  const LoginSettings& settings = *welcome.consent;
  // Without a store or a user name the notice is due without a lookup.
  auto due = ConsentNoticeDue::Yes;
  if (c().user_name && c().services->consent_status) {
    auto read = c().services->consent_status(settings, std::string(*c().user_name));
    due = co_await std::move(read);
  }
  if (due == ConsentNoticeDue::Unreadable) {
    observability::write_event_line("BRELLIX_CONSENT_NOTICE_DEGRADED {} error_id=state-unreadable", label());
  }
  if (due != ConsentNoticeDue::No) {
    auto consent = consent_notice_frame(settings.login_message_sender, settings.consent_body,
                                        settings.consent_accept_phrase, c().encoding, c().services->values.max_payload);
    if (!consent) {
      observability::write_event_line("BRELLIX_CONSENT_NOTICE_DEGRADED {} error_id=optional-frame-skipped error={}",
                                      label(), notice_error_text(consent.error()));
    } else if (*consent) {
      welcome.frames.push_back(std::move(**consent));
    }
  }
}

// The whole welcome in one write, from one buffer made at its full size:
// nothing of it is compressed.
SharedBytes Engine::joined_frames(const std::vector<SharedBytes>& frames) {
  std::size_t total = 0;
  for (const auto& frame : frames) total += frame.size();
  if (total == 0) return {};
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  std::uint8_t* at = storage.get();
  for (const auto& frame : frames) {
    if (frame.empty()) continue;
    std::memcpy(at, frame.span().data(), frame.size());
    at += frame.size();
  }
  const std::uint8_t* data = storage.get();
  return SharedBytes(std::move(storage), data, total);
}

Awaitable<Step> Engine::complete_login(session_command::LoginReply reply) {
  Step step;
  if (auto* refused = std::get_if<session_command::LoginRejected>(&reply)) {
    co_return SessionCloseReason::registered_login_rejected(refused->rejection);
  }
  if (auto* notice = std::get_if<session_command::LoginRejectedWithNotice>(&reply)) {
    step = co_await write_client_frame(notice->frame);
    if (!step) step = SessionCloseReason::registered_login_rejected(notice->rejection);
    co_return step;
  }
  Welcome welcome = accept_login(std::get<session_command::LoginAccepted>(reply));
  if (welcome.consent) co_await add_consent_notice(welcome);
  c().login.reset();
  if (!c().capabilities.compression) {
    if (auto joined = joined_frames(welcome.frames); !joined.empty()) {
      step = co_await write_client_frame(std::move(joined));
    }
  } else {
    for (std::size_t at = 0; at < welcome.frames.size() && !step; ++at) {
      if (at == welcome.uncompressed) c().compression = true;
      step = co_await write_client_frame(std::move(welcome.frames[at]));
    }
  }
  c().compression = c().capabilities.compression;
  if (!step) c().phase = SessionPhase::Online;
  co_return step;
}

Awaitable<Step> Engine::online_password_check() {
  SessionCommand command = new_command(Kind::PasswordCheck, Message{11, {}});
  command.logged_in = 1;
  if (!c().session_key()) co_return close::Io;
  Step step;
  auto reply = co_await run_for_reply<session_command::PasswordCheckReply>(std::move(command));
  if (!reply) {
    step = reply.error();
  } else {
    using Form = session_command::PasswordCheckReply::Form;
    if (reply->form == Form::CheckAnswer || reply->form == Form::CheckRefusal) {
      observability::write_event_line("BRELLIX_PASSWORD_CHECK_DEGRADED {} online-response-invariant", label());
    } else if (reply->form == Form::Notice && reply->frame) {
      step = co_await write_client_frame(*reply->frame);
    }
  }
  co_return step;
}

Awaitable<SessionCloseReason> Engine::reject_second_login() {
  SessionCommand command = new_command(Kind::RepeatedLogin, Message{});
  Step step;
  if (!c().session_key()) step = close::Io;
  if (!step) step = co_await forward_frames(std::move(command), false);
  if (!step) step = SessionCloseReason::rejected(LoginFrameError::second_login());
  co_return co_await finish(*step);
}

}  // namespace brellix::session::detail
