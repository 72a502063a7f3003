// The ban family: argument forms, notices, relays, the store refusals, the
// text helpers and the administration entries.
#include "features/command/bans.h"

#include <gtest/gtest.h>

#include "persistence/accounts/ban_store.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;

class Bans : public OperationTest {
 protected:
  BanCommandResult ban(std::uint16_t type, std::string payload, bool relayed = false) {
    BanCommandRequest request;
    request.actor_name = "op";
    request.payload = std::move(payload);
    request.runtime = runtime();
    request.default_timeout = 3600;
    request.message_type = type;
    request.relayed = relayed;
    return run(run_ban_command(std::move(request)));
  }
  std::optional<persistence::BanEntry> stored(std::string_view mask) {
    auto found = persistence::find_ban_by_mask(*database_, mask);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  std::int64_t lifetime(std::string_view mask) {
    auto entry = stored(mask);
    return entry ? (entry->expires_at == 0 ? 0 : entry->expires_at - entry->banned_at) : -1;
  }
};

TEST_F(Bans, BanForms) {
  install_relay();
  auto op = log_in("op", 2);
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::string mask;
    std::string reason;
    std::int64_t lifetime;
  };
  const Case cases[] = {
      {612, "alpha spam 120", "alpha", "spam", 120},
      {612, "beta too much spam 120", "beta", "too much spam 120", 3600},
      {612, "gamma", "gamma", "n/a", 3600},
      {8116, "delta 0 forever", "delta", "forever", 0},
      {8116, "epsilon soon why", "epsilon", "why", 3600},
  };
  for (const auto& c : cases) {
    auto result = ban(c.type, c.payload);
    EXPECT_TRUE(result.applied) << c.payload;
    auto entry = stored(c.mask);
    ASSERT_TRUE(entry) << c.payload;
    EXPECT_EQ(entry->reason, c.reason) << c.payload;
    EXPECT_EQ(lifetime(c.mask), c.lifetime) << c.payload;
  }
  auto notices = drain_runtime(op);
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[2], (ReceivedFrame{404, "<op> banned gamma for 1h 0m 0s: n/a"}));
  EXPECT_EQ(notices[3], (ReceivedFrame{404, "<op> banned delta: forever"}));
  ASSERT_EQ(relay_->broadcasts.size(), 5u);
  EXPECT_EQ(relay_->broadcasts[2], (Broadcast{8116, "op", "gamma 3600", false}));
  EXPECT_EQ(relay_->broadcasts[1], (Broadcast{8116, "op", "beta 3600 too much spam 120", false}));
}

TEST_F(Bans, RefusalsAndNoOps) {
  install_relay();
  EXPECT_EQ(testing::split_runtime_frames(ban(612, "").replies),
            (std::vector<ReceivedFrame>{{404, "wrong number of arguments"}}));
  EXPECT_FALSE(ban(8116, "short 30").applied);
  EXPECT_FALSE(ban(8116, "negative -5").applied);
  EXPECT_FALSE(stored("short"));
  auto ipv6 = ban(612, "*!2001:db8::*");
  EXPECT_EQ(testing::split_runtime_frames(ipv6.replies), (std::vector<ReceivedFrame>{{404, "Invalid command [*!2001:db8::*]"}}));
  EXPECT_TRUE(ban(612, "*!2001:db8::*", true).applied);
  EXPECT_TRUE(ban(612, "twice").applied);
  relay_->broadcasts.clear();
  auto again = ban(612, "TWICE");
  EXPECT_FALSE(again.applied);
  EXPECT_EQ(testing::split_runtime_frames(again.replies), (std::vector<ReceivedFrame>{{404, "already banned"}}));
  EXPECT_TRUE(relay_->broadcasts.empty());
}

// Each mask form as the store keys it: a mask that names neither a user nor
// an address is refused to the operator, stored nowhere and relayed nowhere.
TEST_F(Bans, MaskForms) {
  install_relay();
  struct Case {
    std::string payload;
    std::optional<std::string> stored;  // the mask the ban is found under
    std::vector<ReceivedFrame> replies;
  };
  const Case cases[] = {
      {"* spam", std::nullopt, {{404, "Invalid command [*]"}}},
      {"*!* spam", std::nullopt, {{404, "Invalid command [*!*]"}}},
      {"! spam", std::nullopt, {{404, "Invalid command [!]"}}},
      {"*.*.*.* spam", std::nullopt, {{404, "Invalid command [*.*.*.*]"}}},
      {"*!*.*.*.* spam", std::nullopt, {{404, "Invalid command [*!*.*.*.*]"}}},
      {"\"\" spam", std::nullopt, {{404, "Invalid command []"}}},
      {"", std::nullopt, {{404, "wrong number of arguments"}}},
      // A control character anywhere in the mask: NUL, other C0 bytes, DEL
      // and a C1 control (U+0085) alike.
      {std::string("\0 spam", 6), std::nullopt, {{404, std::string("Invalid command [\0]", 19)}}},
      {"nick\x01 spam", std::nullopt, {{404, "Invalid command [nick\x01]"}}},
      {"*!1.2.3.\x1b spam", std::nullopt, {{404, "Invalid command [*!1.2.3.\x1b]"}}},
      {"nick\x7f spam", std::nullopt, {{404, "Invalid command [nick\x7f]"}}},
      {"nick\xc2\x85 spam", std::nullopt, {}},  // refused; CP932 cannot write U+0085 in the reply
      {"caf\xc3\xa9!* spam", "caf\xc3\xa9!*", {}},
      {"Name spam", "name", {}},
      {"other!* spam", "other!*", {}},
      {"*!1.2.3.4 spam", "*!1.2.3.4", {}},
      {"1.2.3.5 spam", "*!1.2.3.5", {}},
      {"both!1.2.3.6 spam", "both!1.2.3.6", {}},
  };
  for (const auto& c : cases) {
    relay_->broadcasts.clear();
    auto result = ban(612, c.payload);
    EXPECT_EQ(result.applied, c.stored.has_value()) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(result.replies), c.replies) << c.payload;
    EXPECT_EQ(relay_->broadcasts.size(), c.stored ? 1u : 0u) << c.payload;
    if (c.stored) {
      EXPECT_TRUE(stored(*c.stored)) << c.payload;
    }
  }
  EXPECT_FALSE(stored("*!*"));
  // A linked server's ban of nobody, or with a control character, is
  // dropped without a reply.
  for (const std::string& payload : {std::string("* 0 spam"), std::string("x\0 0 spam", 9)}) {
    relay_->broadcasts.clear();
    auto relayed = ban(8116, payload, true);
    EXPECT_FALSE(relayed.applied) << payload;
    EXPECT_TRUE(relayed.replies.empty()) << payload;
    EXPECT_TRUE(relay_->broadcasts.empty()) << payload;
  }
}

TEST_F(Bans, UnbanTellsEachRemovedBanAndRelaysOnce) {
  install_relay();
  auto op = log_in("op", 2);
  EXPECT_TRUE(ban(612, "victim first").applied);
  (void)drain_runtime(op);
  relay_->broadcasts.clear();
  auto result = ban(614, "Victim sorry about that");
  EXPECT_TRUE(result.applied);
  EXPECT_FALSE(stored("victim"));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "op removed ban on victim (first): sorry about that"}}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{614, "op", "Victim sorry about that", false}}));
  EXPECT_TRUE(ban(614, "nobody").applied);
  EXPECT_TRUE(drain_runtime(op).empty());
}

TEST_F(Bans, ChangeBan) {
  install_relay();
  auto op = log_in("op", 2);
  EXPECT_TRUE(ban(612, "target old 600").applied);
  auto before = stored("target");
  ASSERT_TRUE(before);
  (void)drain_runtime(op);
  relay_->broadcasts.clear();

  EXPECT_TRUE(ban(8117, "target -1 new").applied);
  EXPECT_EQ(stored("target")->reason, "new");
  EXPECT_EQ(stored("target")->expires_at, before->expires_at);
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "op changed ban reason for target to new"}}));
  EXPECT_EQ(relay_->broadcasts,
            (std::vector<Broadcast>{{8117, "op", "target " + std::to_string(before->expires_at) + " new", false}}));

  EXPECT_TRUE(ban(8117, "target 0").applied);
  EXPECT_EQ(stored("target")->expires_at, 0);
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "op changed ban expiration time for target to never"}}));
  EXPECT_FALSE(ban(8117, "target 0").applied);
  EXPECT_FALSE(ban(8117, "absent 0").applied);
  EXPECT_FALSE(ban(8117, "target 5", true).applied);
  EXPECT_EQ(testing::split_runtime_frames(ban(8117, "target").replies),
            (std::vector<ReceivedFrame>{{404, "wrong number of arguments"}}));
}

TEST(BanTexts, Helpers) {
  EXPECT_EQ(format_unix_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_unix_time(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_unix_time(253402300800ull), "1970-01-01T00:00:00Z");
  // The masks of server and channel ban commands alike.
  const std::pair<std::string_view, std::string_view> targets[] = {
      {"Alice", "alice!*"},       {"!10.0.0.1", "*!10.0.0.1"},      {"Bob!*.*.*", "bob!*"},
      {"10.0.0.1", "*!10.0.0.1"}, {"10.0.*.*", "*!10.0.*.*"},       {"bar!*.*.*.*", "bar!*"},
      {"!", "*!*"},               {"Bob!10.1.2.3", "bob!10.1.2.3"}, {"a.b", "a.b!*"},
  };
  for (const auto& [target, mask] : targets) EXPECT_EQ(parse_ban_target(target), mask) << target;
  EXPECT_EQ(split_ban_target("name!"), std::make_pair(std::string_view("name"), std::string_view("")));
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t expected;
  };
  const Case cases[] = {{"120", 120}, {"+7", 7}, {"-5", -5}, {"", 9}, {"-", 9}, {"12a", 9},
                        {"2147483647", 2147483647}, {"2147483648", 9}, {"-2147483648", -2147483648ll}, {std::nullopt, 9}};
  for (const auto& c : cases) EXPECT_EQ(parse_i32_or_default(c.text, 9), c.expected) << c.text.value_or("none");
  EXPECT_EQ(ban_link_payload("a b", 60, "why not"), "\"a b\" 60 why not");
  EXPECT_EQ(ban_link_payload("ab", 0, ""), "ab 0");
  EXPECT_EQ(changeban_link_payload("ab", 5, "two words"), "ab 5 \"two words\"");
  EXPECT_EQ(payload_tail_from_field("a \"quoted tail\"", 1), "quoted tail");
  EXPECT_EQ(payload_tail_from_field("a", 1), "");
}

TEST_F(Bans, AdministrationEntries) {
  install_relay();
  auto op = log_in("op", 2);
  EXPECT_TRUE(run(admin_ban(runtime(), "spammer", "  link spam  ", std::nullopt, 7200)));
  EXPECT_EQ(lifetime("spammer"), 7200);
  EXPECT_EQ(stored("spammer")->reason, "link spam");
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "<Console-ab12cd34> banned spammer for 2h 0m 0s: link spam"}}));
  EXPECT_EQ(run(admin_ban(runtime(), "spammer", "", std::nullopt, 7200)).error(), AdminActionError::Exists);
  EXPECT_EQ(run(admin_ban(runtime(), "x", "", 30, 7200)).error(), AdminActionError::Rejected);
  EXPECT_EQ(run(admin_ban(runtime(), "*!2001:db8::*", "", 0, 7200)).error(), AdminActionError::Rejected);
  EXPECT_EQ(run(admin_ban(runtime(), "a\"b", "", 0, 7200)).error(), AdminActionError::Rejected);
  // A target with a space is one field, with its timeout kept.
  EXPECT_TRUE(run(admin_ban(runtime(), "two words", "", 600, 7200)));
  EXPECT_EQ(lifetime("two words"), 600);

  EXPECT_EQ(run(admin_unban(runtime(), "nobody", "")).error(), AdminActionError::NotFound);
  EXPECT_TRUE(run(admin_unban(runtime(), "spammer", " ok ")));
  EXPECT_FALSE(stored("spammer"));
}

}  // namespace
}  // namespace brellix::features
