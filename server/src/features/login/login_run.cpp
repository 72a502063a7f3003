#include "features/login/login_run.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "features/command/executor_patterns.h"
#include "features/login/login_replies.h"
#include "features/login/login_services.h"
#include "observability/event_line.h"
#include "observability/session_lines.h"
#include "protocol/frame.h"
#include "registry/login_auth.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::RegisteredLoginRejection;

// ---- the run's state ----

LoginRun::LoginRun(const Execution& execution_in, std::unique_ptr<session_command::LoginRequest> request_in)
    : execution(execution_in), request(std::move(request_in)) {
  settings = request->settings;
  if (!settings) settings = std::make_shared<const settings::OpenNapSettings>();
  encoding = request->encoding;
  address = registry_address(request->identity.peer);
  address_text = address.text();
  password = registry::make_secret(request->login.password.view());
}

LoginRun::~LoginRun() {
  // The password leaves no copy behind in the request: its bytes in the
  // received payload are overwritten (the payload was allocated writable by
  // the frame decoder and nothing reads the login frame after the login).
  const auto& bytes = request->login.password;
  if (!bytes.empty()) std::memset(const_cast<std::uint8_t*>(bytes.data()), 0, bytes.size());
}

bool LoginRun::send(session_command::LoginReply reply) { return request->reply.send(std::move(reply)).has_value(); }

bool LoginRun::reply_closed() const { return request->reply.is_closed(); }

bool LoginRun::abandoned() const {
  if (reply_closed()) return true;
  runtime::Clock* clock = execution.services.login->clock();
  return clock && request->deadline != runtime::SteadyTime{} && clock->now() >= request->deadline;
}

registry::StillWanted LoginRun::still_wanted() const {
  return [this] { return !abandoned(); };
}

CommandOutcome LoginRun::drop_abandoned() {
  if (trace) trace->set_reason(LoginAbortReason::DisconnectedDuringLogin);
  return CommandOutcome::FailedWithoutReply;
}

CommandOutcome LoginRun::reject(RegisteredLoginRejection code) {
  if (!send(session_command::LoginRejected{code})) return CommandOutcome::FailedWithoutReply;
  return session_command::login_rejected(code);
}

features::LoginRefusalInput LoginRun::refusal_input() {
  return features::LoginRefusalInput{
      std::move(request->reply), address, encoding,
      execution.runtime.login_auth ? execution.runtime.login_auth->recent_addresses().get() : nullptr, now_unix};
}

CommandOutcome LoginRun::reject_with_frame(protocol::SharedBytes frame, RegisteredLoginRejection code) {
  auto input = refusal_input();
  auto sent = features::send_login_refusal_with_frame(execution.runtime, std::move(input), std::move(frame), code);
  return sent ? session_command::login_rejected(*sent) : CommandOutcome::FailedWithoutReply;
}

CommandOutcome LoginRun::reject_with_text(std::string_view text, RegisteredLoginRejection code, Fallback fallback) {
  auto frame = first_fitting_error_frame(std::array<std::string_view, 1>{text}, encoding, execution.runtime.max_payload);
  if (!frame && fallback == Fallback::Prepared) frame = execution.frames.invalid_login;
  if (!frame) return reject(code);
  return reject_with_frame(std::move(*frame), code);
}

CommandOutcome LoginRun::reject_with_payload(const texts::Payload& payload, RegisteredLoginRejection code,
                                             Fallback fallback) {
  std::optional<protocol::SharedBytes> frame;
  if (payload) {
    if (auto framed = protocol::login_error_frame(payload->view(), execution.runtime.max_payload)) {
      frame = std::move(*framed);
    }
  }
  if (!frame && fallback == Fallback::Prepared) frame = execution.frames.invalid_login;
  if (!frame) return reject(code);
  return reject_with_frame(std::move(*frame), code);
}

CommandOutcome LoginRun::reject_for_server_fault() {
  return reject_with_payload(texts::render_server_control_unavailable_bytes(execution.runtime.locale, encoding),
                             RegisteredLoginRejection::Infrastructure, Fallback::NoFrame);
}

std::string LoginRun::endpoint_line(std::optional<std::string_view> result, std::size_t room_after) const {
  const auto& identity = request->identity;
  return observability::format_login_endpoint_event(name, address_text, identity.peer.port, identity.local.port, client,
                                                    request->login.link_speed, request->login.data_port, result,
                                                    room_after);
}

void LoginRun::write_endpoint_line(std::optional<std::string_view> result) const {
  std::string line = endpoint_line(result);
  line.push_back('\n');
  observability::write_event_line(line);
}

registry::PeerAddress registry_address(const session_command::PeerAddress& address) {
  registry::PeerAddress out;
  out.family = address.family == session_command::PeerAddress::Family::V6 ? support::IpFamily::V6 : support::IpFamily::V4;
  out.bytes = address.bytes;
  return out;
}

std::string login_ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brellix::features
