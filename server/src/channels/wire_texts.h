// Server texts fitted and rendered for one recipient: a variable text cut to
// fit a byte limit between fixed parts at a character boundary of the
// recipient's encoding, the catalogue renderers that channel code, transfer
// brokering and whois share, the CP932 reply texts of the login and session
// set-up, and the small text helpers they use.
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

namespace brellix::channels {

using settings::ProtocolLocale;
using WireText = std::optional<protocol::SharedBytes>;

struct TextTemplate {
  std::string prefix;
  std::string suffix;
};
// Prefix, as much of the text as fits, suffix; none when the text or the
// fixed parts cannot be encoded or the fixed parts alone exceed the limit.
WireText fit_text_in_template(const TextTemplate& text_template, std::string_view text, bool raw,
                              std::uint64_t limit);
WireText fit_encoded_text_in_template(const TextTemplate& text_template, std::string_view encoded_text, bool raw,
                                      std::uint64_t limit);

struct EncodedTemplate {
  std::string prefix;  // CP932
  std::string suffix;  // CP932
};
// Prefix, the longest whole-character head of the CP932 text that fits,
// suffix; none when prefix and suffix alone exceed the limit.
std::optional<std::string> fit_cp932_bytes_in_template(const EncodedTemplate& text_template,
                                                       std::string_view text, std::uint64_t limit);

// Two double quotes for an empty or blank text; the text in double quotes
// when it holds an ASCII space; otherwise the text.
std::string quote_field_if_spaced(std::string_view text);

WireText render_queue_leech_bytes(ProtocolLocale locale, std::string_view role, bool raw);
WireText render_role_download_refusal(ProtocolLocale locale, std::string_view role, bool raw);
WireText render_whois_request_notice_bytes(ProtocolLocale locale, std::string_view requester,
                                           std::string_view requester_ip, std::string_view level_name, bool raw);
WireText render_whois_unknown_bytes(ProtocolLocale locale, std::string_view username, bool raw);
WireText render_whois_offline_bytes(ProtocolLocale locale, bool raw);
// "$1" stands in for a missing target.
WireText render_both_firewalled_notice(ProtocolLocale locale, std::optional<std::string_view> target, bool raw);
WireText render_leech_denied_text(ProtocolLocale locale, bool raw);
WireText render_both_firewalled_text(ProtocolLocale locale, bool raw);
WireText render_own_share_refusal(ProtocolLocale locale, bool raw);
WireText render_guild_transfer_refused_bytes(ProtocolLocale locale, bool raw);
WireText render_points_shortage_text(ProtocolLocale locale, std::int64_t credit, bool firewalled, bool raw);

struct FriendNotice {
  std::string actor;
  std::string target;
  bool added = true;
};
// The server-notice side of a friend notice: collects the live terminals of
// level 2 or more that take friend notices, records the admin action
// (kind 22 added, 23 removed, flag 1) and sends the text to those whose user
// mode has the category; failures are logged under the event identifier.
class FriendNoticeSender {
 public:
  static constexpr std::uint32_t kFriendCategory = 0x10000000;  // MFRIEND
  virtual ~FriendNoticeSender() = default;
  virtual void send_user_mode_notice(std::uint32_t category, std::string_view text, std::string_view event_id,
                                     std::uint8_t admin_kind, const FriendNotice& notice) = 0;
};
// Renders and hands over the notice when `changed`; returns `changed`.
bool send_friend_notice(bool changed, FriendNoticeSender& sender, ProtocolLocale locale, const FriendNotice& notice);

// The fixed reply texts of the login and session set-up, in the recipient
// session's encoding (UTF-8 for a session flagged for raw text, CP932
// otherwise); none when that encoding cannot carry the text.
class ProtocolReplyTexts {
 public:
  explicit ProtocolReplyTexts(ProtocolLocale locale) : locale_(locale) {}
  std::optional<std::string> unregistered_login_rejection(bool raw) const;
  std::optional<std::string> wrong_password_rejection(bool raw) const;
  std::optional<std::string> invalid_arguments_text(bool raw) const;
  std::optional<std::string> invalid_speed_text(bool raw) const;
  std::optional<std::string> set_pass_changed(bool raw) const;
  // Codes 0 to 4 of a refused join; none for the others.
  std::optional<std::string> join_refusal_text(ChannelMembershipError code, bool raw) const;
  struct OfflineParts {
    std::string prefix_bytes;
    std::string suffix_bytes;
    std::string prefix;
    std::string suffix;
  };
  std::optional<OfflineParts> offline_message_parts(bool raw) const;

 private:
  ProtocolLocale locale_;
};

}  // namespace brellix::channels
