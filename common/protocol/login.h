// The login message (type 2), the password check (type 11) and its empty
// reply (type 12).
//
// The login payload has stricter rules than ordinary fields: a zero byte is
// refused, runs of spaces between fields are skipped, quoting errors are
// errors, and the data port and link speed must lie in their ranges.
// Users: the client session engine (every `LoginParseError` ends the login);
// the registered-login command executor (password check).
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// The parsed login; text fields are views of the payload in the client's
// encoding, without their quotes.
struct LoginRequest {
  SharedBytes nick;         // field 1, may be empty when written ""
  SharedBytes password;     // field 2
  std::uint16_t data_port;  // field 3, 0 allowed
  SharedBytes client_info;  // field 4
  std::uint8_t link_speed;  // field 5, 0 to 10
  // Everything after field 5, starting with its separating space; not parsed.
  SharedBytes trailing;
};

// Why a login payload was refused. Fields are numbered 1 to 5 in the order of
// `LoginRequest`; `field` is 0 for the kinds that name none.
struct LoginParseError {
  enum class Kind : std::uint8_t {
    NulByte,
    MissingField,
    BadQuoting,
    InvalidDataPort,
    InvalidLinkSpeed,
  };
  Kind kind = Kind::NulByte;
  std::uint8_t field = 0;

  friend bool operator==(const LoginParseError&, const LoginParseError&) = default;
};

// `OtherType`, the parsed login, or the reason it was refused.
class LoginParseOutcome {
 public:
  LoginParseOutcome(OtherType) {}
  LoginParseOutcome(LoginRequest request) : request_(std::move(request)) {}
  LoginParseOutcome(LoginParseError error) : error_(error) {}

  bool is_other_type() const { return !request_ && !error_; }
  bool is_parsed() const { return request_.has_value(); }
  explicit operator bool() const { return is_parsed(); }
  // Only when parsed / only when refused.
  const LoginRequest& value() const { return *request_; }
  const LoginRequest* operator->() const { return &*request_; }
  const std::optional<LoginParseError>& error() const { return error_; }

 private:
  std::optional<LoginRequest> request_;
  std::optional<LoginParseError> error_;
};

// Type 2. A payload that breaks several rules reports the first of: the zero
// byte, fields 1 to 5 left to right, the data port, the link speed.
LoginParseOutcome parse_login(const Message& message);

// One field under the login rules, from `position` on: skips spaces, reads a
// quoted or plain field and answers its content (without quotes); `position`
// moves past what was consumed. Errors name `field`, the last login field
// unless the caller reads an earlier one.
std::expected<FieldRange, LoginParseError> read_login_field(const Message& message,
                                                            std::size_t& position,
                                                            std::uint8_t field = 5);

// Type 11: nick and password under the ordinary field rules, copied because
// the request outlives the frame; further fields are ignored.
struct PasswordCheckRequest {
  std::string nick;
  std::string password;
};
ParseOutcome<PasswordCheckRequest> parse_password_check(const Message& message);

// Type 12 with an empty payload: the password was right.
std::expected<SharedBytes, FrameError> encode_password_ok_frame(std::size_t max_payload);

}  // namespace brellix::protocol
