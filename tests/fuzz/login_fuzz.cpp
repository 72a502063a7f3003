// The login parser on any payload. A parsed login must describe the payload
// (views inside it, numbers in range, no quote inside a field, the trailing
// part a suffix), and writing its fields back with every text quoted must
// parse to the same login. A zero byte anywhere must be refused as such. The
// password check runs on the same bytes and must copy two fields or refuse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/login.h"

using namespace brellix::protocol;

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

namespace {

bool inside(const SharedBytes& part, std::string_view payload) {
  if (part.empty()) return true;
  const char* at = reinterpret_cast<const char*>(part.data());
  return at >= payload.data() && at + part.size() <= payload.data() + payload.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const Message login{2, SharedBytes::copy_of(payload)};
  const std::string_view stored = login.payload.view();
  const LoginParseOutcome parsed = parse_login(login);
  CHECK(!parsed.is_other_type());

  if (payload.find('\0') != std::string_view::npos) {
    CHECK(!parsed.is_parsed());
    CHECK(parsed.error()->kind == LoginParseError::Kind::NulByte);
  }

  if (parsed.is_parsed()) {
    const LoginRequest& request = parsed.value();
    for (const SharedBytes* text : {&request.nick, &request.password, &request.client_info}) {
      CHECK(inside(*text, stored));
      CHECK(text->view().find('"') == std::string_view::npos);
    }
    CHECK(request.link_speed <= 10);
    CHECK(stored.ends_with(request.trailing.view()));
    CHECK(request.trailing.empty() || request.trailing[0] == ' ');

    std::string rewritten = "\"" + request.nick.to_string() + "\" \"" +
                            request.password.to_string() + "\" " +
                            std::to_string(request.data_port) + " \"" +
                            request.client_info.to_string() + "\" " +
                            std::to_string(request.link_speed) + request.trailing.to_string();
    const LoginParseOutcome again = parse_login(Message{2, SharedBytes::copy_of(rewritten)});
    CHECK(again.is_parsed());
    CHECK(again->nick == request.nick);
    CHECK(again->password == request.password);
    CHECK(again->data_port == request.data_port);
    CHECK(again->client_info == request.client_info);
    CHECK(again->link_speed == request.link_speed);
    CHECK(again->trailing == request.trailing);
  } else {
    CHECK(parsed.error().has_value());
    const LoginParseError error = *parsed.error();
    const bool names_field = error.kind == LoginParseError::Kind::MissingField ||
                             error.kind == LoginParseError::Kind::BadQuoting;
    CHECK(names_field ? (error.field >= 1 && error.field <= 5) : error.field == 0);
  }

  const auto check = parse_password_check(Message{11, login.payload});
  CHECK(!check.is_other_type());
  if (check.is_parsed()) {
    CHECK(check->nick.size() + check->password.size() <= payload.size());
  }
  return 0;
}
