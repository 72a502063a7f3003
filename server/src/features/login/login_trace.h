// The trace of one registered login: who tried (user, client, address), why
// the login ended when it did not end in an activation, and the records of
// that end. Created armed at the start of the login's checks; a step that
// fails records its reason with `abort` (one "BRELLIX_LOGIN_ABORTED" line) or
// `set_reason`; the activation and the refusal of an unregistered login
// disarm it. An armed trace that is destroyed writes the `login.rejected`
// operation event (and "BRELLIX_LOGIN_REJECTION_UNCLASSIFIED" first when no
// reason was recorded), so a login dropped at any await is still recorded.
// Owned by the login's task; not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/session_texts.h"
#include "observability/operation_log.h"

namespace brellix::features {

using LoginAbortReason = features::LoginAbortReason;

class LoginAttemptTrace {
 public:
  LoginAttemptTrace(std::string user, std::string client, std::string address,
                    observability::OperationRecorder operation_log);
  LoginAttemptTrace(const LoginAttemptTrace&) = delete;
  LoginAttemptTrace& operator=(const LoginAttemptTrace&) = delete;
  ~LoginAttemptTrace();

  // "BRELLIX_LOGIN_ABORTED user=.. ip=.. stage=.. reason=.. cause=..", and
  // the reason recorded.
  void abort(std::string_view stage, LoginAbortReason reason, std::string_view cause);
  void set_reason(LoginAbortReason reason) { reason_ = reason; }
  void disarm() { armed_ = false; }

  bool armed() const { return armed_; }
  std::optional<LoginAbortReason> reason() const { return reason_; }
  // "user=<name> ip=<address>", "user=-" for an empty name.
  std::string display() const;

 private:
  std::string user_;
  std::string client_;
  std::string address_;
  observability::OperationRecorder operation_log_;
  std::optional<LoginAbortReason> reason_;
  bool armed_ = true;
};

}  // namespace brellix::features
