#include "texts/composite_renderers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "encoding/cp932.h"
#include "observability/version.h"

namespace brellix::texts {
namespace {

constexpr auto kJa = ProtocolLocale::JaJp;
constexpr auto kEn = ProtocolLocale::En;

std::string text_of(const Payload& payload) {
  return payload ? payload->to_string() : std::string("<none>");
}

std::string cp932(std::string_view text) { return encoding::encode_cp932(text).value(); }

class CompositeRenderersTest : public ::testing::Test {
 protected:
  void TearDown() override { install_override_table(nullptr); }

  static void install_one(Key key, std::string text) {
    auto table = std::make_unique<OverrideTable>();
    table->slots[key_slot(key)] = std::move(text);
    install_override_table(std::move(table));
  }
};

TEST_F(CompositeRenderersTest, WhoisStateAndSharedSize) {
  EXPECT_EQ(render_whois_state(kEn, false, false), "Active");
  EXPECT_EQ(render_whois_state(kEn, true, true), "Remote (cloaked)");
  struct Case {
    std::uint8_t layout;
    bool label;
    std::uint64_t mib;
    std::string_view text;
  };
  const Case kCases[] = {
      {2, false, 1234, "\r\nShared Size: 1,234 MB"},
      {2, false, 999, "\r\nShared Size: 999 MB"},
      {2, false, 0, "\r\nShared Size: 0 MB"},
      {2, true, 1234567, "\r\nShared Size\t\t: 1,234,567 MB"},
      {0, true, 5, "\r\n Size      : 5 MB"},
      {1, false, 5, "\r\n共有サイズ\t\t: 5 MB"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format_whois_shared_size(kEn, c.layout, c.label, c.mib), c.text);
  }
}

TEST_F(CompositeRenderersTest, WallopsAndNotices) {
  EXPECT_EQ(render_unregistered_login_wallop(kEn, "hub", "bob", "10.0.0.1", "WinMX", "3.31",
                                             "Only registered users are allowed to login"),
            "[hub] Unregistered login rejected: username=bob / IP=10.0.0.1 / client=WinMX 3.31 "
            "/ reason=Only registered users are allowed to login");
  EXPECT_EQ(render_unregistered_login_wallop(kEn, "hub", "bob", "::1", "WinMX", std::nullopt, "r"),
            "[hub] Unregistered login rejected: username=bob / IP=::1 / client=WinMX / reason=r");
  EXPECT_EQ(render_muzzle_notice(kEn, "op", "bob", true, ""), "bob was muzzled by op");
  EXPECT_EQ(render_muzzle_notice(kEn, "op", "bob", false, "calm"),
            "bob was unmuzzled by op : calm");
}

TEST_F(CompositeRenderersTest, JoinedTexts) {
  EXPECT_EQ(text_of(render_private_message_offline_bytes(kEn, "bob", protocol::Encoding::Utf8)),
            "user bob is not online");
  EXPECT_EQ(text_of(render_private_message_offline_bytes(kJa, "bob", protocol::Encoding::Cp932)),
            cp932("ユーザーbobはオフラインです"));
  EXPECT_EQ(text_of(render_unknown_command_bytes(kEn, CommandFamily::Ordinary, "foo", protocol::Encoding::Utf8)),
            "Unknown command \"foo\". Type \">help\" for list of commands");
  EXPECT_EQ(text_of(render_unknown_command_bytes(kEn, CommandFamily::Admin, "foo", protocol::Encoding::Utf8)),
            "Unknown command \"foo\". Type \">admin help\" for list of commands");
  EXPECT_EQ(text_of(render_unknown_command_bytes(kEn, CommandFamily::Server, "foo", protocol::Encoding::Utf8)),
            "Unknown command \"foo\". Type \">server help\" for list of commands");
}

TEST_F(CompositeRenderersTest, ServerRowsAndPongs) {
  EXPECT_EQ(text_of(render_linked_server_row_bytes(kEn, "alpha", std::nullopt, std::nullopt, 3, 10,
                                                   protocol::Encoding::Utf8)),
            "alpha\t   users=3/10");
  EXPECT_EQ(text_of(render_linked_server_row_bytes(kEn, "alpha", "hub", -7, 3, 10, protocol::Encoding::Utf8)),
            "alpha (->hub)\t   id=-7, users=3/10");

  EXPECT_EQ(text_of(format_server_pong_bytes(kEn, "hub", 1234567, protocol::Encoding::Utf8)),
            "Server Pong from hub: 1.234.567 Ms.");
  EXPECT_EQ(text_of(format_server_pong_wallop_bytes(kEn, "#c", "hub", 5, protocol::Encoding::Utf8)),
            "#c Server Pong from hub: 5 Ms.");
  EXPECT_EQ(text_of(format_server_pong_wallop_bytes(kEn, "", "hub", 5, protocol::Encoding::Utf8)),
            "Server Pong from hub: 5 Ms.");
}

TEST_F(CompositeRenderersTest, ShareShortfallByKind) {
  struct Case {
    std::uint8_t kind;
    std::optional<std::string_view> label;
    std::string_view text;
  };
  const Case kCases[] = {
      {0, std::nullopt, "Search denied: insufficient shared files (1/5)"},
      {1, std::nullopt, "Search denied: insufficient shared size (2/10 MB)"},
      {2, "srv", "<srv> Search denied: insufficient shared files (1/5) and size (2/10 MB)"},
      {7, std::nullopt, "Search denied: insufficient shared files (1/5) and size (2/10 MB)"},
  };
  for (const auto& c : kCases) {
    const ShareShortfall shortfall{1, 5, 2, 10, c.kind};
    EXPECT_EQ(text_of(render_point_share_blocked_bytes(kEn, Key::POINT_SHARE_OPERATION_SEARCH,
                                                       c.label, shortfall, protocol::Encoding::Utf8)),
              c.text);
  }
  EXPECT_EQ(text_of(render_point_share_blocked_bytes(kJa, Key::POINT_SHARE_OPERATION_DOWNLOAD,
                                                     std::nullopt, {1, 5, 0, 0, 0}, protocol::Encoding::Utf8)),
            "DLを拒否しました: 共有ファイル数が足りません (1/5)");
}

TEST_F(CompositeRenderersTest, UserModeHelpIsWholeOrNothing) {
  const auto full = collect_user_mode_help_lines(kEn, true, protocol::Encoding::Utf8);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 28u);
  EXPECT_EQ(full->back().view(), ".");
  const auto brief = collect_user_mode_help_lines(kEn, false, protocol::Encoding::Utf8);
  ASSERT_TRUE(brief);
  ASSERT_EQ(brief->size(), 5u);
  EXPECT_EQ((*brief)[3].view(), "other modes are available only for mods+");
  EXPECT_EQ((*brief)[4].view(), ".");
  install_one(Key::USER_MODE_HELP_2, "caf\xC3\xA9");
  EXPECT_FALSE(collect_user_mode_help_lines(kEn, false, protocol::Encoding::Cp932));
  EXPECT_TRUE(collect_user_mode_help_lines(kEn, false, protocol::Encoding::Utf8));
}

TEST_F(CompositeRenderersTest, ChannelHelpInsertsTheAliasAfterInvite) {
  const auto plain = collect_channel_help_lines(kEn, 1, false, false, false, "");
  const auto aliased = collect_channel_help_lines(kEn, 1, false, false, false, "inv");
  ASSERT_EQ(aliased.size(), plain.size() + 1);
  const auto invite =
      std::find(aliased.begin(), aliased.end(), lookup_protocol_text(Key::CHANNEL_HELP_16, kEn));
  ASSERT_NE(invite, aliased.end());
  EXPECT_EQ(*(invite + 1), ">inv <user> \t\t\t- same as >invite");
  // A pack text of the invite line that the collection rewrites no longer matches.
  install_one(Key::CHANNEL_HELP_16, ">invite <user> {version}");
  const auto rewritten = collect_channel_help_lines(kEn, 1, false, false, false, "inv");
  EXPECT_EQ(rewritten.size(), plain.size());
}

TEST_F(CompositeRenderersTest, ServiceHelpLists) {
  const auto msg = collect_msgserv_help_lines(kJa);
  EXPECT_EQ(msg[2], "read - 伝言をぜんぶ読む");
  EXPECT_EQ(msg[10], std::string(32, '-'));
  const auto oper = collect_operserv_help_lines(kEn);
  EXPECT_EQ(oper.front(), "List of OperServ commands:");
  EXPECT_EQ(oper.back(), std::string(32, '-'));
  const auto chan = collect_chanserv_help_lines(kEn);
  EXPECT_EQ(chan[16], "point <channel> <user> <point> - give points to user");
  EXPECT_EQ(chan.back(), std::string(32, '-'));
}

}  // namespace
}  // namespace brellix::texts
