#include "links/codec/link_writers.h"

#include <charconv>
#include <fmt/format.h>

#include "links/codec/link_fields.h"
#include "observability/event_line.h"
#include "persistence/accounts/passwords.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::links {

namespace {

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every code point below U+0020 or from U+007F to U+009F as one space.
std::string printable(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) {
      out.push_back(' ');
      offset = start + 1;
      continue;
    }
    if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) {
      out.push_back(' ');
    } else {
      for (std::size_t i = start; i < offset; ++i) out.push_back(lower ? lower_ascii(text[i]) : text[i]);
    }
  }
  return out;
}

// The tail of user records: Brellix the value; Tolvane the
// value and five fields; the other dialects nothing.
template <typename Writer>
void write_dialect_trailer(Writer& writer, void (Writer::*number)(std::int64_t),
                           void (Writer::*text)(std::string_view), LinkDialect dialect, std::int64_t value,
                           bool console) {
  if (dialect != LinkDialect::Brellix && dialect != LinkDialect::Tolvane) return;
  (writer.*number)(value);
  if (dialect == LinkDialect::Brellix) return;
  if (console) {
    (writer.*number)(1);
    (writer.*number)(0);
    (writer.*number)(0);
    (writer.*text)("");
  } else {
    for (int i = 0; i < 4; ++i) (writer.*number)(0);
  }
  (writer.*number)(0);
}

// Appends the encoded bytes, in double quotes when asked, then wipes them:
// the field may be a credential (field 1 of the user records).
void append_field(protocol::ByteBuffer& buffer, std::string& bytes, bool quoted) {
  if (quoted) buffer.push_back('"');
  buffer.append(bytes);
  if (quoted) buffer.push_back('"');
  persistence::wipe_secret(bytes);
}

template <typename T>
void append_decimal(protocol::ByteBuffer& buffer, T value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  buffer.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

std::string_view link_dialect_name(LinkDialect dialect) {
  switch (dialect) {
    case LinkDialect::SlavaNap24: return "SlavaNap24";
    case LinkDialect::Brellix: return "Brellix";
    case LinkDialect::SlavaNap23: return "SlavaNap23";
    case LinkDialect::Tolvane: return "Tolvane";
  }
  return "SlavaNap24";
}

std::optional<std::uint8_t> parse_network_build(std::string_view text) {
  if (text == "18") return 0;
  if (text == "19") return 1;
  return std::nullopt;
}

LinkDialect link_dialect_for(std::uint8_t network_build, std::string_view version_text) {
  if (network_build == 1) {
    return version_text.starts_with("Brellix Server ") ? LinkDialect::Brellix : LinkDialect::SlavaNap24;
  }
  if (version_text.size() >= 8) {
    if (lower_ascii_text(version_text.substr(0, 8)) == "tol vane") return LinkDialect::Tolvane;
  }
  return LinkDialect::SlavaNap23;
}

std::string link_dialect_line(std::string_view direction, std::string_view host, std::uint16_t port,
                              std::uint8_t network_build, LinkDialect dialect,
                              std::string_view version_text) {
  return fmt::format("BRELLIX_SERVER_LINK_DIALECT direction={} host={} port={} network_build={} dialect={} version={}",
                     direction, printable(host, true), port, network_build == 1 ? "19" : "18",
                     link_dialect_name(dialect), printable(version_text, false));
}

LinkDialect negotiate_link_dialect(std::string_view direction, std::string_view host,
                                   std::uint16_t port, std::uint8_t network_build,
                                   std::string_view version_text) {
  const LinkDialect dialect = link_dialect_for(network_build, version_text);
  observability::write_event_line(
      link_dialect_line(direction, host, port, network_build, dialect, version_text));
  return dialect;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& address) {
  std::string full;
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i > 0) full.push_back(':');
    full += fmt::format("{:x}", (address[i] << 8) | address[i + 1]);
  }
  // The store's address text compresses it to the RFC 5952 form.
  return persistence::canonical_address_text(full).value_or(full);
}

// --- LinkMessageWriter ---

LinkMessageWriter::LinkMessageWriter(LinkTextMode mode, std::size_t capacity) : mode_(mode) {
  buffer_.reserve(capacity);
}

void LinkMessageWriter::separate() {
  if (!buffer_.empty()) buffer_.push_back(' ');
}

std::optional<std::string> LinkMessageWriter::encode(std::string_view text) {
  auto encoded = encode_link_field(mode_, text);
  if (!encoded) ok_ = false;
  return encoded;
}

void LinkMessageWriter::push_text_field(std::string_view text) {
  separate();
  auto bytes = encode(text);
  if (!bytes) return;
  bool blank = true;
  for (char c : *bytes) blank = blank && is_blank_byte(c);
  if (blank) bytes->clear();
  append_field(buffer_, *bytes, blank || bytes->find(' ') != std::string::npos);
}

void LinkMessageWriter::push_raw_field(std::string_view text) {
  separate();
  auto bytes = encode(text);
  if (bytes) append_field(buffer_, *bytes, false);
}

template <typename T>
void LinkMessageWriter::push_decimal(T value) {
  separate();
  append_decimal(buffer_, value);
}

void LinkMessageWriter::push_u8_field(std::uint8_t value) { push_decimal(value); }
void LinkMessageWriter::push_u16_field(std::uint16_t value) { push_decimal(value); }
void LinkMessageWriter::push_i32_field(std::int32_t value) { push_decimal(value); }
void LinkMessageWriter::push_number_field(std::int64_t value) { push_decimal(value); }
void LinkMessageWriter::push_u64_field(std::uint64_t value) { push_decimal(value); }

void LinkMessageWriter::push_dialect_trailer(LinkDialect dialect, std::int64_t value, bool console) {
  write_dialect_trailer(*this, &LinkMessageWriter::push_number_field, &LinkMessageWriter::push_text_field, dialect,
                        value, console);
}

std::optional<protocol::Message> LinkMessageWriter::finish(std::uint16_t type) {
  if (!ok_) return std::nullopt;
  return protocol::Message{type, buffer_.freeze()};
}

}  // namespace brellix::links
