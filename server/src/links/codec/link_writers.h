// Link dialects and the builder of link payloads. A peer's dialect is
// chosen once at login from its network build and version text and decides
// the tails and extension fields of the records sent to it. The message
// writer quotes texts by the link field rules and keeps going after a text
// that cannot be encoded, clearing its ok flag so that the result is
// dropped.
// A writer belongs to one thread; the rest is pure and safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/codec/link_frames.h"
#include "protocol/shared_bytes.h"

namespace brellix::links {

enum class LinkDialect : std::uint8_t { SlavaNap24 = 0, Brellix = 1, SlavaNap23 = 2, Tolvane = 3 };

// "SlavaNap24", "Brellix", "SlavaNap23", "Tolvane".
std::string_view link_dialect_name(LinkDialect dialect);
// Build "19" dialects (SlavaNap24, Brellix) and those that carry a point
// balance (Brellix, Tolvane).
inline bool is_build_19(LinkDialect dialect) { return static_cast<std::uint8_t>(dialect) < 2; }
inline bool carries_points(LinkDialect dialect) { return (static_cast<std::uint8_t>(dialect) & 1) != 0; }

// "18" is 0, "19" is 1; anything else is unsupported (nothing).
std::optional<std::uint8_t> parse_network_build(std::string_view text);

// The dialect of a peer with this network build (0 for "18", 1 for "19")
// and version text.
LinkDialect link_dialect_for(std::uint8_t network_build, std::string_view version_text);
// "BRELLIX_SERVER_LINK_DIALECT direction=... dialect=... version=..." with
// the host lower-cased and control characters of host and version as spaces.
std::string link_dialect_line(std::string_view direction, std::string_view host, std::uint16_t port,
                              std::uint8_t network_build, LinkDialect dialect,
                              std::string_view version_text);
// Chooses the dialect and writes its event line.
LinkDialect negotiate_link_dialect(std::string_view direction, std::string_view host,
                                   std::uint16_t port, std::uint8_t network_build,
                                   std::string_view version_text);

// The brellix-ext1 data of one user: an IPv6 address and a code 0 to 3
// (255: none).
struct LinkUserExtension {
  std::optional<std::array<std::uint8_t, 16>> ipv6;
  std::uint8_t code = 255;
};
inline constexpr std::string_view kExtensionMarker = "brellix-ext1";
// The RFC 5952 text of an IPv6 address.
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

class LinkMessageWriter {
 public:
  explicit LinkMessageWriter(LinkTextMode mode, std::size_t capacity = 128);

  // Empty or blank text as two double quotes, text holding a space in
  // double quotes, any other text as it is.
  void push_text_field(std::string_view text);
  // The encoded text as it is, without quoting.
  void push_raw_field(std::string_view text);
  void push_u8_field(std::uint8_t value);
  void push_u16_field(std::uint16_t value);
  void push_i32_field(std::int32_t value);
  void push_number_field(std::int64_t value);
  void push_u64_field(std::uint64_t value);
  // The tail of the 8012/8013 and 8017 records: Brellix the value; Tolvane
  // the value and five fields (1 0 0 "" 0 for the console, else 0 0 0 0 0);
  // the other dialects nothing.
  void push_dialect_trailer(LinkDialect dialect, std::int64_t value, bool console);

  bool ok() const { return ok_; }
  std::string_view view() const { return buffer_.view(); }
  // The message of `type`, or nothing when a text failed to encode.
  std::optional<protocol::Message> finish(std::uint16_t type);

 private:
  template <typename T>
  void push_decimal(T value);
  void separate();
  std::optional<std::string> encode(std::string_view text);

  protocol::ByteBuffer buffer_;
  LinkTextMode mode_;
  bool ok_ = true;
};


}  // namespace brellix::links
