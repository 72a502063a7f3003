// The session context's own members: its parts in the session block and
// the parts it makes only when a session needs them.
#include "session/context.h"

#include "session/direct_writer.h"
#include "session/session_block.h"

namespace brellix::session {

runtime::WakeSignal& ClientSessionContext::quiet_signal() { return SessionBlock::of(*this).signal().signal(); }

void* ClientSessionContext::direct_writer_room() { return SessionBlock::of(*this).direct_room(); }

// A writer is made only in its session's block.
const SessionServices& DirectWriter::services() const { return *SessionBlock::of(*this).context().services; }
registry::ByteBudget& DirectWriter::budget() const { return SessionBlock::of(*this).terminal().budget; }

RareSessionParts& ClientSessionContext::rare_parts() {
  if (!rare) {
    rare = std::make_unique<RareSessionParts>();
    rare->hash_proof.interval = services->values.hash_proof_interval;
    rare->hash_proof.reply_timeout = services->values.hash_proof_reply_timeout;
  }
  return *rare;
}

const std::shared_ptr<FingerprintCell>& ClientSessionContext::fingerprint() const {
  static const std::shared_ptr<FingerprintCell> kNone;
  return rare ? rare->fingerprint : kNone;
}

void ClientSessionContext::set_fingerprint(bool negotiated) {
  if (negotiated) {
    rare_parts().fingerprint = std::make_shared<FingerprintCell>();
  } else if (rare) {
    rare->fingerprint.reset();
  }
}

void ClientSessionContext::set_terminal_flag(const std::atomic<bool>* flag) {
  const registry::ByteBudget* budget = outbound.receiver.budget();
  terminal_flag_in_block_ = flag != nullptr && budget != nullptr && flag == &budget->open;
  if (!terminal_flag_in_block_ && (flag != nullptr || rare)) rare_parts().detached_terminal_flag = flag;
}

void ClientSessionContext::set_session_key(std::optional<registry::SessionKey> key) {
  session_key_in_registration_ = key && registration && registration->key() == *key;
  if (session_key_in_registration_) {
    if (rare) rare->session_key = std::nullopt;
  } else if (key || rare) {
    rare_parts().session_key = key;
  }
}

void ClientSessionContext::end_registration() {
  if (session_key_in_registration_) {
    rare_parts().session_key = registration->key();
    session_key_in_registration_ = false;
  }
  registration.reset();
}

void ClientSessionContext::set_channel_list(std::optional<std::uint64_t> generation) {
  const auto key = session_key();
  channel_list_is_key_generation_ = generation && key && *generation == key->generation;
  if (channel_list_is_key_generation_) {
    if (rare) rare->channel_list = std::nullopt;
  } else if (generation || rare) {
    rare_parts().channel_list = generation;
  }
}

SessionWaiters& ClientSessionContext::waiter_parts() {
  if (!waiters) waiters = std::make_unique<SessionWaiters>();
  return *waiters;
}

void ClientSessionContext::drop_waiters_if_none() {
  if (waiters && waiters->flush.empty() && waiters->receive.empty()) waiters.reset();
}

}  // namespace brellix::session
