#include "channels/registered_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/nickname.h"

namespace brellix::channels {
namespace {

TEST(ChannelNameTest, NameRuleAndKey) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  const std::string with_nul("a\0b", 3);
  const Case cases[] = {
      {std::string_view("12345678901234567890123456789012"), true},
      {"123456789012345678901234567890123", false},
      {"", false},
      {"a b\tc#d", true},
      {"a\nb", false},
      {"a\rb", false},
      {with_nul, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_channel_name(c.name), c.valid) << c.name;
  EXPECT_EQ(*channel_key_from_name("#Chat"), "#chat");
  EXPECT_EQ(*channel_key_from_name("#ÄbC"), "#Äbc");  // only ASCII letters fold
  EXPECT_EQ(channel_key_from_name("a\nb").error(), ChannelErrorKind::InvalidChannel);
}

// Dropping "chat" from a stored list keeps only the other valid names.
TEST(ChannelNameTest, DropFilterKeepsOtherValidNames) {
  const std::vector<std::string> stored{"chat", "Other", "", "CHAT", std::string(33, 'x')};
  std::vector<std::string> kept;
  for (const auto& name : stored) {
    if (keeps_other_channel("chat", name)) kept.push_back(name);
  }
  EXPECT_EQ(kept, std::vector<std::string>{"Other"});
}

TEST(ChannelNameTest, NormalizeTypedNames) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> output;
  };
  const Case cases[] = {
      {"  room  ", "room"},   {"!room", "#!room"}, {"my room", "myroom"},
      {"\"room\"", "#room"},  {"#a#b", std::nullopt}, {"###", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},  // outside CP932
      {"\"\"", "#"},  // the added hash survives the quotes
  };
  for (const auto& c : cases) {
    auto result = normalize_channel_name(c.input);
    if (c.output) {
      ASSERT_TRUE(result) << c.input;
      EXPECT_EQ(*result, *c.output);
    } else {
      EXPECT_FALSE(result) << c.input;
    }
  }
}

TEST(ChannelNameTest, NormalizeCutsAtCp932CharacterBoundary) {
  // "!" then 31 ASCII bytes: 32 CP932 bytes; the hash makes 33, cut to 32.
  const std::string ascii = "!" + std::string(31, 'x');
  EXPECT_EQ(*normalize_channel_name(ascii), "#!" + std::string(30, 'x'));
  // "!" + 29 ASCII + one two-byte character: the 31st and 32nd bytes are one
  // character, which no longer fits after the hash.
  const std::string mixed = "!" + std::string(29, 'x') + "\xE3\x81\x82";  // U+3042
  EXPECT_EQ(*normalize_channel_name(mixed), "#!" + std::string(29, 'x'));
}

TEST(ChannelNameTest, PrefixHash) {
  EXPECT_EQ(prefix_channel_hash("room", true), "#room");
  EXPECT_EQ(prefix_channel_hash("#room", true), "#room");
  EXPECT_EQ(prefix_channel_hash("room", false), "room");
  EXPECT_EQ(prefix_channel_hash("", true), "#");
}

TEST(RegisteredChannelTest, BuildersApplyTheirRules) {
  EXPECT_FALSE(new_registered_channel("#a", "", false, 1, 1));
  auto plain = new_registered_channel("#a", "", false, 1, 2);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_topic_changeable);
  EXPECT_TRUE(new_registered_channel("#a", "t", false, 1, 2)->is_topic_changeable);

  auto fallback = new_default_registered_channel("#x", ProtocolLocale::En);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->topic, "Welcome to the #x channel.");
  EXPECT_EQ(fallback->min_level, 1u);
  EXPECT_EQ(fallback->member_limit, 100);
  EXPECT_FALSE(fallback->is_private || fallback->is_moderated || fallback->is_topic_changeable ||
               fallback->is_anonymous);
  EXPECT_TRUE(fallback->motd.empty() && fallback->anonymous_label.empty() && fallback->operators.empty());

  // A topic CP932 cannot carry is refused from outside input.
  EXPECT_FALSE(new_registered_channel_from_bytes("#x", "\xF0\x9F\x98\x80", false, 1, 10));
  EXPECT_EQ(new_registered_channel_from_bytes(" room ", "t", false, 1, 10)->name, "room");
}

TEST(RegisteredChannelTest, DefaultTexts) {
  const auto motd = render_default_channel_motd("#x", ProtocolLocale::En);
  EXPECT_EQ(motd,
            "; \n; this is motd for channel #x\n; format is same as in 'motd' file.\n"
            "; double-quotes are not allowed here\n; \nWelcome to the #x channel.\n"
            "Type \">help\" for list of built-in commands.");
  RegisteredChannel record;
  record.name = "#y";
  record.motd = "own";
  const auto filled = fill_channel_default_texts(record, ProtocolLocale::En);
  EXPECT_EQ(filled.topic, "Welcome to the #y channel.");
  EXPECT_EQ(filled.motd, "own");
  EXPECT_FALSE(filled.is_topic_changeable);
}

TEST(RegisteredChannelTest, OperatorListChecks) {
  RegisteredChannel record;
  EXPECT_FALSE(set_channel_operators(record, {"Alice", "alice"}, false));
  ASSERT_TRUE(set_channel_operators(record, {"Alice", "Bob"}, false));
  EXPECT_EQ(record.operators, (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_FALSE(set_channel_operators(record, {std::string(51, 'a')}, false));
  EXPECT_EQ(record.operators.size(), 2u);  // a failed set leaves the list
  ASSERT_TRUE(set_channel_operators(record, {}, false));
  EXPECT_TRUE(record.operators.empty());
  // Unicode folding finds duplicates beyond ASCII in wide mode.
  EXPECT_FALSE(set_channel_voices(record, {"Ärger", "ärger"}, true));
  const auto copy = with_channel_voices(record, {"Eve"}, false);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(record.voices.empty());
  EXPECT_EQ(copy->voices, (std::vector<std::string>{"Eve"}));
}

TEST(NicknameTest, StrictAndWideRules) {
  struct Case {
    std::string_view name;
    bool strict;
    bool wide;
  };
  const Case cases[] = {
      {"alice_[1]", true, true},
      {"al ice", false, false},
      {"アリス", false, true},
      {"a\xE3\x80\x80" "b", false, false},  // U+3000
      {"x{\\RTF1", false, false},
      {"a!b", false, false},
      {"192.168.0.1", false, false},
      {"1.2", false, false},
      {"a.b", false, true},
      {"fe80::1", false, false},
      {"fe80::1/64", false, false},
      {"\xF0\x9F\x98\x80", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_nickname(c.name, false), c.strict) << c.name;
    EXPECT_EQ(is_valid_nickname(c.name, true), c.wide) << c.name;
  }
  EXPECT_TRUE(nicknames_equal_folded("ÄBC", "äbc"));
  EXPECT_FALSE(nicknames_equal_folded("abc", "abd"));
}

}  // namespace
}  // namespace brellix::channels
