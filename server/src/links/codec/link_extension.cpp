#include "links/codec/link_extension.h"

#include "links/codec/link_fields.h"
#include "persistence/accounts/smtp_settings.h"
#include "persistence/ip_text.h"
#include "protocol/fields.h"
#include "protocol/leading_fields.h"
#include "support/unicode.h"

namespace brellix::links {

namespace {

using Outcome = LinkAdaptation::Outcome;

// The prefix length after "/": an optional "+", then digits, at most `max`.
bool is_prefix_length(std::string_view text, unsigned max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

bool is_ip_or_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = persistence::canonical_address_text(text.substr(0, slash));
  if (!address) return false;
  if (slash == std::string_view::npos) return true;
  const bool ipv6 = address->find(':') != std::string::npos;
  return is_prefix_length(text.substr(slash + 1), ipv6 ? 128 : 32);
}

LinkAdaptation unchanged() { return {}; }
LinkAdaptation withheld() { return {Outcome::Withheld, std::nullopt}; }

LinkAdaptation rewritten(std::uint16_t type, std::string payload) {
  return {Outcome::Rewritten, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}};
}

// The first `n` fields, optionally followed by the Tolvane user tail.
LinkAdaptation keep(const protocol::Message& message, const protocol::FieldList& fields, std::size_t n,
                    std::optional<bool> tolvane_console) {
  auto kept = protocol::text_before_field(message.payload.view(), fields, n);
  if (!kept) return withheld();
  std::string payload(std::move(*kept));
  if (tolvane_console) append_tolvane_user_tail(*tolvane_console, payload);
  return rewritten(message.message_type, std::move(payload));
}

LinkAdaptation adapt_user_record(LinkDialect target, const protocol::Message& message,
                                 const protocol::FieldList& fields) {
  const std::string_view payload = message.payload.view();
  if (fields.size() < 18) return unchanged();
  if (fields.size() > 18 && fields[18].in(payload) != kExtensionMarker) return unchanged();
  if (target == LinkDialect::Brellix) return unchanged();
  if (target == LinkDialect::Tolvane) {
    const std::string_view level = fields[3].in(payload);
    const bool console = support::is_valid_utf8(level) && parse_decimal_i64(level) == 5;
    return keep(message, fields, 18, console);
  }
  return keep(message, fields, 17, std::nullopt);
}

}  // namespace

bool is_ip_ban_mask(std::string_view target) {
  std::string_view text = support::trim_white_space(target);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  const std::size_t bang = text.find('!');
  if (bang != std::string_view::npos) text = text.substr(bang + 1);
  return is_ip_or_network(text);
}

bool carries_ip_ban_mask(const protocol::Message& message) {
  std::size_t index = 0;
  switch (message.message_type) {
    case 612: case 614: case 8030: case 8116: case 8117: index = 1; break;
    case 8022: index = 0; break;
    default: return false;
  }
  const std::string_view payload = message.payload.view();
  const auto fields = protocol::split_fields(payload);
  if (index >= fields.size()) return false;
  const std::string_view field = fields[index].in(payload);
  return support::is_valid_utf8(field) && is_ip_ban_mask(field);
}

LinkAdaptation adapt_link_message(LinkDialect source, LinkDialect target, const protocol::Message& message,
                                  bool registered_rows) {
  if (target != LinkDialect::Brellix && carries_ip_ban_mask(message)) return withheld();
  if (source != LinkDialect::Brellix) return unchanged();
  const std::string_view payload = message.payload.view();
  switch (message.message_type) {
    case 8008: {
      const auto fields = protocol::split_fields(payload);
      if (fields.size() >= 7 && fields[6].in(payload) == kExtensionMarker && target != LinkDialect::Brellix) {
        return keep(message, fields, 6, std::nullopt);
      }
      return unchanged();
    }
    case 8012:
    case 8013:
      return adapt_user_record(target, message, protocol::split_fields(payload));
    case 8017: {
      const auto fields = protocol::split_fields(payload);
      if (fields.size() != 10 || target == LinkDialect::Brellix) return unchanged();
      if (target == LinkDialect::Tolvane) return rewritten(8017, std::string(payload) + " 0 0 0 0 0");
      return keep(message, fields, 9, std::nullopt);
    }
    case 8020: {
      const auto fields = protocol::split_fields(payload);
      if (fields.size() < 9 || fields[8].in(payload) != kExtensionMarker) return unchanged();
      return target == LinkDialect::Brellix && registered_rows ? unchanged() : withheld();
    }
    default:
      return unchanged();
  }
}

void append_tolvane_user_tail(bool console, std::string& payload) {
  payload.append(console ? " 1 0 0 \"\" 0" : " 0 0 0 0 0");
}

AccountExtensionRead read_account_extension(std::span<const std::string> fields, std::size_t count) {
  if (count < 9 || fields[8] != kExtensionMarker) return AccountExtension::NotExtended;
  if (count == 9) return AccountExtension::ExtendedWithoutAddress;
  if (fields[9] == "-") return AccountExtension::NoAddress;
  auto address = persistence::validate_email_address(fields[9]);
  if (!address) return AccountExtension::InvalidAddress;
  return std::move(*address);
}

ChannelExtensionRead read_channel_extension(std::span<const std::string> fields, std::size_t count) {
  if (count <= 6 || fields[6] != kExtensionMarker || count < 8 || fields[7].size() != 1) {
    return ChannelExtension::Absent;
  }
  if (fields[7] == "0") return ChannelExtension::Declined;
  if (fields[7] == "1" && count > 8 && !support::trim_white_space(fields[8]).empty()) return fields[8];
  return ChannelExtension::Absent;
}

}  // namespace brellix::links
