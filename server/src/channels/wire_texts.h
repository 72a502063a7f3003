// Server texts fitted and rendered for one recipient: a variable text cut to
// fit a byte limit between fixed parts at a character boundary of the
// recipient's encoding, the catalogue renderers that channel code and
// transfer brokering share, the join refusal texts, and the small text
// helpers they use.
// Pure functions apart from reading the text catalogue; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_error.h"
#include "protocol/shared_bytes.h"
#include "settings/settings_enums.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

using settings::ProtocolLocale;
using WireText = std::optional<protocol::SharedBytes>;

struct TextTemplate {
  std::string prefix;
  std::string suffix;
};
// Prefix, as much of the text as fits, suffix; none when the text or the
// fixed parts cannot be encoded or the fixed parts alone exceed the limit.
WireText fit_text_in_template(const TextTemplate& text_template, std::string_view text, protocol::Encoding encoding,
                              std::uint64_t limit);
WireText fit_encoded_text_in_template(const TextTemplate& text_template, std::string_view encoded_text, protocol::Encoding encoding,
                                      std::uint64_t limit);

// Two double quotes for an empty or blank text; the text in double quotes
// when it holds an ASCII space; otherwise the text.
std::string quote_field_if_spaced(std::string_view text);

WireText render_role_download_refusal(ProtocolLocale locale, std::string_view role, protocol::Encoding encoding);
// "$1" stands in for a missing target.
WireText render_both_firewalled_notice(ProtocolLocale locale, std::optional<std::string_view> target, protocol::Encoding encoding);
WireText render_leech_denied_text(ProtocolLocale locale, protocol::Encoding encoding);
WireText render_both_firewalled_text(ProtocolLocale locale, protocol::Encoding encoding);
WireText render_own_share_refusal(ProtocolLocale locale, protocol::Encoding encoding);
WireText render_points_shortage_text(ProtocolLocale locale, std::int64_t credit, bool firewalled, protocol::Encoding encoding);

// The fixed reply text of a refused join, in the recipient session's
// encoding (UTF-8 for a session flagged for raw text, CP932 otherwise); none
// when that encoding cannot carry the text.
class ProtocolReplyTexts {
 public:
  explicit ProtocolReplyTexts(ProtocolLocale locale) : locale_(locale) {}
  // Codes 0 to 4 of a refused join; none for the others.
  std::optional<std::string> join_refusal_text(ChannelMembershipError code, protocol::Encoding encoding) const;

 private:
  ProtocolLocale locale_;
};

}  // namespace brellix::channels
