#include "links/codec/link_extension.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "links/codec/link_frames.h"

namespace brellix::links {
namespace {

using testing_support::msg;
using Outcome = LinkAdaptation::Outcome;

constexpr LinkDialect kAll[] = {LinkDialect::SlavaNap24, LinkDialect::Brellix, LinkDialect::SlavaNap23,
                                LinkDialect::Tolvane};

// Fields 0 to 16 of a user record whose level (field 3) is `level`.
std::string user_base(std::string_view level) {
  return std::string("alice pw \"client 1\" ") + std::string(level) + " 16777343 6699 1 2 3 4 -1 -1 3 9 7 2 0";
}

std::string outcome_payload(const LinkAdaptation& adaptation, const protocol::Message& original) {
  switch (adaptation.outcome) {
    case Outcome::Unchanged: return original.payload.to_string();
    case Outcome::Rewritten: return adaptation.message->payload.to_string();
    case Outcome::Withheld: return "<withheld>";
  }
  return {};
}

TEST(BanTargetIpTest, AddressesAndNetworksInEitherFamily) {
  struct Case {
    std::string_view target;
    bool ip;
  };
  const Case cases[] = {
      {"\"10.0.0.1\"", true},
      {"  10.0.0.1 ", true},
      {"nick!192.168.0.0/16", true},
      {"nick!192.168.0.0/+16", true},
      {"*!10.0.0.0/32", true},
      {"10.0.0.0/33", false},
      {"10.0.0.0/", false},
      {"nick!host.example", false},
      {"a!b!10.0.0.1", false},
      {"nick", false},
      {"", false},
      {"2001:db8::1", true},
      {"x!2001:db8::/32", true},
      {"2001:db8::/128", true},
      {"2001:db8::/129", false},
      {"::ffff:10.0.0.1", true},
      {"fe80::1%eth0", false},
      {"[2001:db8::1]", false},
      {"10.0.0", false},
      {"256.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ip_ban_mask(c.target), c.ip) << c.target;
}

TEST(LinkExtension, IpBansStayWithBrellixPeers) {
  for (std::uint16_t type : {612, 614, 8030, 8116, 8117}) {
    const auto network_ban = msg(type, "op nick!10.0.0.0/8 reason");
    const auto user_ban = msg(type, "op nick reason");
    EXPECT_TRUE(carries_ip_ban_mask(network_ban)) << type;
    EXPECT_FALSE(carries_ip_ban_mask(user_ban)) << type;
    for (LinkDialect source : kAll) {
      for (LinkDialect target : kAll) {
        const auto expected = target == LinkDialect::Brellix ? Outcome::Unchanged : Outcome::Withheld;
        EXPECT_EQ(adapt_link_message(source, target, network_ban, false).outcome, expected);
        EXPECT_EQ(adapt_link_message(source, target, user_ban, false).outcome, Outcome::Unchanged);
      }
    }
  }
  EXPECT_TRUE(carries_ip_ban_mask(msg(8022, "10.0.0.1 op")));
  EXPECT_FALSE(carries_ip_ban_mask(msg(8022, "nick 10.0.0.1")));
  EXPECT_FALSE(carries_ip_ban_mask(msg(613, "op 10.0.0.1")));
  EXPECT_FALSE(carries_ip_ban_mask(msg(612, "op")));
  EXPECT_FALSE(carries_ip_ban_mask(msg(612, "op \xff\x31")));
}

TEST(LinkExtension, UserRecordsPerTargetDialect) {
  const std::string base = user_base("1");
  const std::string plain = base + " 5";                           // 18 fields: Brellix without extension
  const std::string extended = base + " 5 brellix-ext1 2 2001:db8::1";  // 21 fields
  const std::string console = user_base("5") + " 5 brellix-ext1 0 -";
  const std::string other_marker = base + " 5 brellix-ext2";       // 19 fields, no marker
  struct Case {
    std::string payload;
    LinkDialect target;
    std::string expected;
  };
  const Case cases[] = {
      {plain, LinkDialect::Brellix, plain},
      {plain, LinkDialect::SlavaNap24, base},
      {plain, LinkDialect::SlavaNap23, base},
      {plain, LinkDialect::Tolvane, plain + " 0 0 0 0 0"},
      {extended, LinkDialect::Brellix, extended},
      {extended, LinkDialect::SlavaNap24, base},
      {extended, LinkDialect::Tolvane, base + " 5 0 0 0 0 0"},
      {console, LinkDialect::Tolvane, user_base("5") + " 5 1 0 0 \"\" 0"},
      {other_marker, LinkDialect::SlavaNap24, other_marker},
      {other_marker, LinkDialect::Tolvane, other_marker},
      {base, LinkDialect::Tolvane, base},  // 17 fields: as it is
  };
  for (const auto& c : cases) {
    for (std::uint16_t type : {8012, 8013}) {
      const auto message = msg(type, c.payload);
      const auto adaptation = adapt_link_message(LinkDialect::Brellix, c.target, message, false);
      EXPECT_EQ(outcome_payload(adaptation, message), c.expected) << c.payload << " to " << link_dialect_name(c.target);
      if (adaptation.message) {
        EXPECT_EQ(adaptation.message->message_type, type);
      }
    }
  }
  // Records from other dialects go on unchanged.
  const auto from_old = msg(8013, extended);
  EXPECT_EQ(adapt_link_message(LinkDialect::SlavaNap24, LinkDialect::SlavaNap23, from_old, false).outcome,
            Outcome::Unchanged);
}

TEST(LinkExtension, AQuotedFieldAtTheCutLeavesNoStrayQuote) {
  const std::string base = user_base("1");
  const std::string quoted = base + " \"5 5\" brellix-ext1 1 -";
  const auto message = msg(8013, quoted);
  EXPECT_EQ(outcome_payload(adapt_link_message(LinkDialect::Brellix, LinkDialect::SlavaNap24, message, false), message),
            base);
  // Too few fields to cut after the marker check: a short extended 8008.
  const auto channel = msg(8008, "#room brellix-ext1");
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::SlavaNap24, channel, false).outcome,
            Outcome::Unchanged);
}

TEST(LinkExtension, StatisticsChannelsAndAccounts) {
  const std::string stats = "alice 1 2 3 4 5 6 7 8 100";
  EXPECT_EQ(outcome_payload(adapt_link_message(LinkDialect::Brellix, LinkDialect::Tolvane, msg(8017, stats), false),
                            msg(8017, stats)),
            stats + " 0 0 0 0 0");
  EXPECT_EQ(outcome_payload(adapt_link_message(LinkDialect::Brellix, LinkDialect::SlavaNap23, msg(8017, stats), false),
                            msg(8017, stats)),
            "alice 1 2 3 4 5 6 7 8");
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Brellix, msg(8017, stats), false).outcome,
            Outcome::Unchanged);
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Tolvane, msg(8017, "alice 1 2 3"), false).outcome,
            Outcome::Unchanged);

  const std::string channel = "#room 0 \"a topic\" 50 0 0 brellix-ext1 1 label";
  EXPECT_EQ(outcome_payload(adapt_link_message(LinkDialect::Brellix, LinkDialect::Tolvane, msg(8008, channel), false),
                            msg(8008, channel)),
            "#room 0 \"a topic\" 50 0 0");
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Brellix, msg(8008, channel), false).outcome,
            Outcome::Unchanged);

  const auto account = msg(8020, "alice pw 1 0 0 0 0 0 brellix-ext1 a@b.example");
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Brellix, account, true).outcome, Outcome::Unchanged);
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Brellix, account, false).outcome, Outcome::Withheld);
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Tolvane, account, true).outcome, Outcome::Withheld);
  const auto plain_account = msg(8020, "alice pw 1 0 0 0 0 0");
  EXPECT_EQ(adapt_link_message(LinkDialect::Brellix, LinkDialect::Tolvane, plain_account, false).outcome,
            Outcome::Unchanged);
}

TEST(LinkExtension, AccountExtensionReader) {
  auto read = [](std::vector<std::string> fields) { return read_account_extension(fields, fields.size()); };
  const std::vector<std::string> head{"alice", "pw", "1", "0", "0", "0", "0", "0"};
  auto with = [&](std::vector<std::string> tail) {
    auto fields = head;
    fields.insert(fields.end(), tail.begin(), tail.end());
    return fields;
  };
  EXPECT_EQ(read(head), AccountExtensionRead(AccountExtension::NotExtended));
  EXPECT_EQ(read(with({"brellix-ext2", "a@b.example"})), AccountExtensionRead(AccountExtension::NotExtended));
  EXPECT_EQ(read(with({"brellix-ext1"})), AccountExtensionRead(AccountExtension::ExtendedWithoutAddress));
  EXPECT_EQ(read(with({"brellix-ext1", "-"})), AccountExtensionRead(AccountExtension::NoAddress));
  EXPECT_EQ(read(with({"brellix-ext1", "not an address"})), AccountExtensionRead(AccountExtension::InvalidAddress));
  EXPECT_EQ(read(with({"brellix-ext1", "a@b.example"})), AccountExtensionRead(std::string("a@b.example")));
}

TEST(LinkExtension, ChannelExtensionReader) {
  const std::vector<std::string> head{"#room", "0", "topic", "50", "0", "0"};
  auto read = [&](std::vector<std::string> tail) {
    auto fields = head;
    fields.insert(fields.end(), tail.begin(), tail.end());
    return read_channel_extension(fields, fields.size());
  };
  EXPECT_EQ(read({}), ChannelExtensionRead(ChannelExtension::Absent));
  EXPECT_EQ(read({"brellix-ext1"}), ChannelExtensionRead(ChannelExtension::Absent));
  EXPECT_EQ(read({"brellix-ext1", "0"}), ChannelExtensionRead(ChannelExtension::Declined));
  EXPECT_EQ(read({"brellix-ext1", "0", "ignored"}), ChannelExtensionRead(ChannelExtension::Declined));
  EXPECT_EQ(read({"brellix-ext1", "1", " label "}), ChannelExtensionRead(std::string(" label ")));
  EXPECT_EQ(read({"brellix-ext1", "1", "   "}), ChannelExtensionRead(ChannelExtension::Absent));
  EXPECT_EQ(read({"brellix-ext1", "1"}), ChannelExtensionRead(ChannelExtension::Absent));
  EXPECT_EQ(read({"brellix-ext1", "11", "x"}), ChannelExtensionRead(ChannelExtension::Absent));
  EXPECT_EQ(read({"other", "1", "x"}), ChannelExtensionRead(ChannelExtension::Absent));
}

}  // namespace
}  // namespace brellix::links
