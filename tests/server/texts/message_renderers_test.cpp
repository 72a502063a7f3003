#include "texts/message_renderers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "encoding/cp932.h"
#include "protocol/text_payload.h"
#include "texts/text_formats.h"

namespace brellix::texts {
namespace {

constexpr auto kJa = ProtocolLocale::JaJp;
constexpr auto kEn = ProtocolLocale::En;

std::string text_of(const Payload& payload) {
  return payload ? payload->to_string() : std::string("<none>");
}

std::string cp932(std::string_view text) { return encoding::encode_cp932(text).value(); }

class MessageRenderersTest : public ::testing::Test {
 protected:
  void TearDown() override { install_override_table(nullptr); }

  static void install_one(Key key, std::string text) {
    auto table = std::make_unique<OverrideTable>();
    table->slots[key_slot(key)] = std::move(text);
    install_override_table(std::move(table));
  }
};

TEST_F(MessageRenderersTest, PayloadsAreCp932UnlessTheSessionTakesRawText) {
  EXPECT_EQ(text_of(render_offline2_bytes(kJa, "太郎", protocol::Encoding::Cp932)),
            cp932("ユーザー太郎はオンラインではありません"));
  EXPECT_EQ(text_of(render_offline2_bytes(kJa, "太郎", protocol::Encoding::Utf8)),
            "ユーザー太郎はオンラインではありません");
  // A character outside CP932: nothing for a CP932 session, UTF-8 for a raw one.
  EXPECT_EQ(render_offline2_bytes(kEn, "caf\xC3\xA9", protocol::Encoding::Cp932), std::nullopt);
  EXPECT_EQ(text_of(render_offline2_bytes(kEn, "caf\xC3\xA9", protocol::Encoding::Utf8)),
            "user caf\xC3\xA9 is not online");
  EXPECT_EQ(texts::payload_of(protocol::encode_text("\xF0\x9F\x98\x80", protocol::Encoding::Cp932)), std::nullopt);
}

TEST_F(MessageRenderersTest, LookupRenderersSendPackBracesLiterally) {
  EXPECT_EQ(text_of(render_no_such_user_bytes(kEn, protocol::Encoding::Cp932)), "No such user");
  install_one(Key::NO_SUCH_USER, "nobody called {name}");
  EXPECT_EQ(text_of(render_no_such_user_bytes(kEn, protocol::Encoding::Cp932)), "nobody called {name}");
}

TEST_F(MessageRenderersTest, NumbersSizesAndDurationsAreFormatted) {
  EXPECT_EQ(text_of(render_min_share_size_bytes(kEn, 5'242'880, 1'048'575, protocol::Encoding::Utf8)),
            "Not enough shared data (need 5 MB, you have 0 MB).");
  EXPECT_EQ(text_of(render_blocked_transfer_port_bytes(kEn, 6699, protocol::Encoding::Utf8)),
            "This server does not allow data port 6699.");
  EXPECT_EQ(render_level1(kEn, "srv", "bob", "Moderator", 2), "srv set bob to level 2 (Moderator)");
  EXPECT_EQ(render_ban_added_wallop(kEn, "srv", "bob", "spam", 90061),
            "<server srv> banned bob for 1d 1h 1m 1s: spam");
  EXPECT_EQ(render_ban_added(kEn, "op", "bob", "spam", 0), "<op> banned bob: spam");
  EXPECT_EQ(render_ban_added(kEn, "op", "bob", "spam", 90), "<op> banned bob for 0h 1m 30s: spam");
  EXPECT_EQ(render_ban_added(kJa, "op", "bob", "spam", 90), "<op> bobを1分, 30秒banしました: spam");
}

// Every renderer with placeholders names exactly its key's placeholders: in
// both locales, no brace is left in the rendered text.
TEST_F(MessageRenderersTest, EveryPlaceholderRendererFillsItsText) {
  for (const auto locale : {kJa, kEn}) {
    const std::string rendered[] = {
        text_of(render_trap_port_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_invalid_login_password_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_invalid_software_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_membership_gate_required_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_permission_denied_body_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_login_access_denied_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_alter_port_level_denied_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_alter_speed_invalid_speed_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_duplicate_username_rejection_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_too_many_same_ip_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_wrong_number_of_arguments_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_no_such_user_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_set_user_level_invalid_arguments_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_set_user_level_no_such_user_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_friends_usage_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_reconnect_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_already_logged_in_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_already_banned_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_unban_missing_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_no_bans_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_cannot_talk_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_ban_no_such_channel_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_unban_no_such_channel_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_channel_no_operators_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_no_such_channel_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_user_kill_invalid_arguments_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_user_nuke_target_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_browse_failed_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_server_control_unavailable_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_share_invalid_arguments_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_ban_already_exists_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_admin_ip_syntax_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_admin_passmail_syntax_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_msgserv_password_changed_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_blocked_transfer_port_bytes(locale, 1, protocol::Encoding::Utf8)),
        text_of(render_remote_search_blocked_bytes(locale, "v", 1, 1, protocol::Encoding::Utf8)),
        render_unregister_wallop(locale, "v", "v", "v"),
        render_register_wallop(locale, "v", "v", "v"),
        text_of(render_register_wallop_bytes(locale, "v", "v", "v", protocol::Encoding::Utf8)),
        text_of(render_unregister_protected_link_bytes(locale, "v", "v", "v", "v", protocol::Encoding::Utf8)),
        text_of(render_min_share_files_bytes(locale, 1, 1, protocol::Encoding::Utf8)),
        text_of(render_min_share_size_bytes(locale, 1, 1, protocol::Encoding::Utf8)),
        text_of(render_duplicate_login_attempt_bytes(locale, "v", "v", protocol::Encoding::Utf8)),
        render_ping_all_pong_wallop(locale, "v", 1),
        text_of(render_blocked_share_row_bytes(locale, "v", "v", "v", 1, protocol::Encoding::Utf8)),
        text_of(render_register_already_online_bytes(locale, "v", "v", protocol::Encoding::Utf8)),
        text_of(render_invalid_command_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_alter_port_target_denied_bytes(locale, protocol::Encoding::Utf8)),
        text_of(render_alter_port_invalid_port_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_alter_speed_already_bytes(locale, "v", "v", protocol::Encoding::Utf8)),
        text_of(render_alter_pass_target_denied_bytes(locale, protocol::Encoding::Utf8)),
        render_config_variable_changed_wallop(locale, "v", "v", "v"),
        text_of(render_cloak_permission_denied_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_new_login_rate_limit_bytes(locale, 1, protocol::Encoding::Utf8)),
        text_of(render_items_listed_bytes(locale, 1, protocol::Encoding::Utf8)),
        text_of(render_unknown_channel_mode_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_invalid_level_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_register_invalid_username_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_register_exists_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_unusable_username_login_rejection_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_offline2_bytes(locale, "v", protocol::Encoding::Utf8)),
        render_level1(locale, "v", "v", "v", 1),
        render_alter_pass_wallop(locale, "v", "v"),
        render_alter_port_wallop(locale, "v", "v", "v", "v"),
        render_alter_speed_wallop(locale, "v", "v", "v"),
        text_of(render_channel_not_moderated_bytes(locale, "v", protocol::Encoding::Utf8)),
        text_of(render_channel_invite_notice_bytes(locale, "v", "v", protocol::Encoding::Utf8)),
        text_of(render_channel_mode_summary_bytes(locale, "v", "v", protocol::Encoding::Utf8)),
        render_invite_already_member(locale, "v", "v"),
        render_user_level_changed_wallop(locale, "v", "v", "v", 1),
        render_user_nuke_wallop(locale, "v", "v", "v"),
        render_user_kill_wallop(locale, "v", "v", "v"),
        text_of(render_server_level_set_bytes(locale, "v", "v", 1, protocol::Encoding::Utf8)),
        render_server_delink_requested(locale, "v", "v"),
        text_of(render_server_kick_bytes(locale, "v", protocol::Encoding::Utf8)),
        render_ban_added_wallop(locale, "v", "v", "v", 1),
        render_ban_expired_wallop(locale, "v", "v", "v", 1),
        render_ban_reason_changed(locale, "v", "v", "v"),
        render_ban_connection_wallop(locale, "v", "v", "v"),
        text_of(render_banned_login_bytes(locale, "v", protocol::Encoding::Utf8)),
    };
    for (const auto& text : rendered) {
      EXPECT_NE(text, "<none>");
      EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << text;
    }
  }
}
TEST_F(MessageRenderersTest, AccessTextComesFromPermissionDenied) {
  EXPECT_EQ(text_of(render_alter_port_target_denied_bytes(kEn, protocol::Encoding::Utf8)),
            "alter port failed: permission denied");
  EXPECT_EQ(text_of(render_user_nuke_permission_denied_bytes(kEn, "hub", true, protocol::Encoding::Utf8)),
            "[hub] nuke failed: permission denied");
  EXPECT_EQ(text_of(render_unregister_permission_denied_bytes(kEn, "hub", false, protocol::Encoding::Utf8)),
            "permission denied");
  install_one(Key::PERMISSION_DENIED_BODY, "no way");
  EXPECT_EQ(text_of(render_alter_pass_target_denied_bytes(kEn, protocol::Encoding::Utf8)),
            "alter password failed: no way");
}

TEST_F(MessageRenderersTest, ChoiceRenderersPickTheirKey) {
  struct Case {
    Payload payload;
    std::string_view text;
  };
  const Case kCases[] = {
      {render_share_limit_bytes(kEn, "a.mp3", true, protocol::Encoding::Utf8),
       "a.mp3: server share limit reached, not added."},
      {render_share_limit_bytes(kEn, "a.mp3", false, protocol::Encoding::Utf8),
       "a.mp3: share limit reached, not added."},
      {render_cloak_error_bytes(kEn, true, protocol::Encoding::Utf8), "Already cloaked"},
      {render_cloak_error_bytes(kEn, false, protocol::Encoding::Utf8), "Not cloaked"},
      {render_muzzle_state_error_bytes(kEn, false, protocol::Encoding::Utf8), "Not muzzled"},
      {render_muzzle_target_notice_bytes(kEn, true, "flood", protocol::Encoding::Utf8), "You were muzzled: flood"},
      {render_muzzle_target_notice_bytes(kEn, false, "flood", protocol::Encoding::Utf8), "You were unmuzzled."},
      {render_blocked_share_note_bytes(kEn, true, protocol::Encoding::Utf8),
       "Note: mods+ cannot share blocked files, so those files are not counted."},
      {render_admin_cycle_redirect_syntax_bytes(kEn, false, protocol::Encoding::Utf8),
       "Proper syntax: >admin redirect <server> <port>"},
      {render_admin_passmail_result_bytes(kEn, "bob", false, protocol::Encoding::Utf8),
       "could not send password reset mail to bob"},
      {render_voice_notice_bytes(kEn, "op", "#c", true, true, protocol::Encoding::Utf8),
       "Server op gave you permission to speak on channel #c."},
      {render_voice_notice_bytes(kEn, "op", "#c", false, true, protocol::Encoding::Utf8),
       "You are no longer allowed to speak on channel #c."},
      {render_voice_change_bytes(kEn, "op", "bob", true, false, protocol::Encoding::Utf8),
       "op gave bob permission to speak on this channel."},
      {render_voice_change_bytes(kEn, "op", "bob", false, true, protocol::Encoding::Utf8),
       "op unvoiced bob in this channel."},
      {render_chanop_error_bytes(kEn, "bob", "#c", false, true, protocol::Encoding::Utf8),
       "Cannot deop bob - permission denied"},
      {render_chanop_error_bytes(kEn, "bob", "#c", false, false, protocol::Encoding::Utf8),
       "bob is not an operator on channel #c."},
      {render_chanop_change_bytes(kEn, "#c", false, protocol::Encoding::Utf8),
       "You are no longer operator on channel #c."},
      {render_server_chanop_bytes(kEn, "hub", std::nullopt, "#c", protocol::Encoding::Utf8),
       "Server hub set you as operator on channel #c."},
      {render_server_chanop_bytes(kEn, "hub", "bob", "#c", protocol::Encoding::Utf8),
       "Server hub set bob as operator on channel #c."},
  };
  for (const auto& c : kCases) EXPECT_EQ(text_of(c.payload), c.text);
  EXPECT_EQ(render_ban_expiry_changed(kEn, "op", "bob", std::nullopt),
            "op changed ban expiration time for bob to never");
  EXPECT_EQ(render_min_share_disconnect(kEn, "srv", "bob", false, 3, 12),
            "srv disconnected bob for minimum share (12 MB)");
}

TEST_F(MessageRenderersTest, SingleSubstitutionFailures) {
  struct Case {
    std::string_view text;
    std::expected<std::string, SubstituteError> result;
  };
  const Case kCases[] = {
      {"limit {limit}.", "limit 9."},
      {"limit", std::unexpected(SubstituteError::PlaceholderMissing)},
      {"{limit} {limit}", std::unexpected(SubstituteError::PlaceholderRepeated)},
      {"{x} {limit}", std::unexpected(SubstituteError::StrayBrace)},
      {"{limit} }", std::unexpected(SubstituteError::StrayBrace)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(substitute_single_placeholder(c.text, "{limit}", "9"), c.result) << c.text;
  }
  EXPECT_EQ(substitute_single_placeholder("{limit}", "{limit}", "{limit}"), "{limit}");
}

TEST_F(MessageRenderersTest, StrictRenderersAnswerNothingInsteadOfFallingBack) {
  EXPECT_EQ(text_of(render_channel_limit_current_bytes(kEn, 7, protocol::Encoding::Utf8)), "channel limit is 7");
  install_one(Key::CHANNEL_LIMIT_CURRENT, "{limit} of {limit}");
  EXPECT_EQ(render_channel_limit_current_bytes(kEn, 7, protocol::Encoding::Utf8), std::nullopt);
  // The same text through the general renderer falls back instead.
  EXPECT_EQ(render_protocol_text(Key::CHANNEL_LIMIT_CURRENT, kEn, {{"limit", "7"}}), "7 of 7");

  EXPECT_EQ(text_of(render_user_ip_report_bytes(kEn, "b{name}", "1.2.3.4", protocol::Encoding::Utf8)),
            "IP for b{name} is 1.2.3.4");
  install_one(Key::USER_IP_REPORT, "{ip} belongs to {name}");
  EXPECT_EQ(render_user_ip_report_bytes(kEn, "bob", "1.2.3.4", protocol::Encoding::Utf8), std::nullopt);
  install_one(Key::SERVER_PING_SENT, "ping {name} {");
  EXPECT_EQ(render_server_ping_sent_bytes(kEn, "hub", protocol::Encoding::Utf8), std::nullopt);
  EXPECT_EQ(text_of(render_channel_level_current_bytes(kJa, "User", protocol::Encoding::Utf8)),
            "チャンネルのレベルはUserです");
}

TEST_F(MessageRenderersTest, SetPassChangedIsCp932ForEverySession) {
  EXPECT_EQ(text_of(render_set_pass_changed_cp932(kJa)), cp932("パスワードを変更しました"));
  EXPECT_EQ(text_of(render_set_pass_changed_cp932(kEn)), "password changed");
  install_one(Key::SET_PASS_CHANGED, "caf\xC3\xA9");
  EXPECT_EQ(render_set_pass_changed_cp932(kEn), std::nullopt);
}

TEST_F(MessageRenderersTest, NumberAndDurationTexts) {
  struct Dots {
    std::uint64_t value;
    std::string_view text;
  };
  constexpr Dots kDots[] = {{0, "0"},
                            {999, "999"},
                            {1000, "1.000"},
                            {100000, "100.000"},
                            {1234567, "1.234.567"},
                            {UINT64_MAX, "18.446.744.073.709.551.615"}};
  for (const auto& c : kDots) EXPECT_EQ(format_thousands_dot(c.value), c.text);
  EXPECT_EQ(format_thousands_comma(1234567), "1,234,567");

  struct Duration {
    std::uint64_t seconds;
    ProtocolLocale locale;
    std::string_view text;
  };
  constexpr Duration kDurations[] = {
      {59, kEn, "0h 0m 59s"},
      {3600, kEn, "1h 0m 0s"},
      {86399, kEn, "23h 59m 59s"},
      {86400, kEn, "1d 0h 0m 0s"},
      {90061, kJa, "1日, 1時間, 1分, 1秒"},
      {61, kJa, "1分, 1秒"},
  };
  for (const auto& c : kDurations) {
    EXPECT_EQ(format_duration_text(c.locale, c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace brellix::texts
