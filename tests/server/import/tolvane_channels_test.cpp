#include "import/tolvane_channels.h"

#include <gtest/gtest.h>

#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

using testing::tolvane_text;
using P = ChannelsProblem;
using F = ChannelField;
using MotdFiles = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kLine13 = "#room \"a topic\" 0 1 0 0 1 \"\" \"\" \"\" 0 0 \"\"";
constexpr std::string_view kLine10 = "#hall topic 0 1 0 0 1 \"\" \"\" \"\"";

std::string line13(std::string_view name, std::string_view rest = "topic 0 1 0 0 1 \"\" \"\" \"\" 0 0 \"\"") {
  return std::string(name) + " " + std::string(rest);
}

TEST(TolvaneChannelsFile, ProblemsNameTheFileLineAndField) {
  struct Case {
    std::string bytes;
    TolvaneChannelsError expected;
  };
  const Case cases[] = {
      {tolvane_text({";x a b"}), {"channels", P::FieldCount, 1, 3}},
      {tolvane_text({line13(std::string(33, 'n'))}), {"channels", P::InvalidValue, 1, 0, 0, 0, F::Name}},
      {tolvane_text({line13("漢字漢字漢字漢字漢字漢")}), {"channels", P::InvalidValue, 1, 0, 0, 0, F::Name}},
      {tolvane_text({line13("Room"), line13("ROOM")}), {"channels", P::DuplicateChannel, 2, 0, 1}},
      {tolvane_text({line13("r", "t 0 5 0 0 1 \"\" \"\" \"\" 0 0 \"\"")}),
       {"channels", P::InvalidValue, 1, 0, 0, 0, F::Level}},
      {tolvane_text({line13("r", "t 65536 1 0 0 1 \"\" \"\" \"\" 0 0 \"\"")}),
       {"channels", P::InvalidValue, 1, 0, 0, 0, F::MemberLimit}},
      {tolvane_text({line13("r", "t +1 1 0 0 1 \"\" \"\" \"\" 0 0 \"\"")}),
       {"channels", P::InvalidValue, 1, 0, 0, 0, F::MemberLimit}},
      {tolvane_text({line13("r", "t 0 1 0 2 1 \"\" \"\" \"\" 0 0 \"\"")}),
       {"channels", P::InvalidValue, 1, 0, 0, 0, F::Private}},
      {tolvane_text({line13("r", "t 0 1 0 0 1 \"\" \"\" \"\" 0 3 \"\"")}),
       {"channels", P::UnsupportedCount, 1, 0, 0, 0, F::Count}},
      {tolvane_text({std::string(kLine13), std::string(kLine10)}), {"channels", P::MixedLayout, 2, 10, 1, 13}},
      {"a b\n", {"channels", P::BareLineFeed, 1}},
  };
  for (const auto& c : cases) {
    const auto read = read_channels_file(c.bytes, {});
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.expected) << c.bytes;
  }
}

TEST(TolvaneChannelsFile, ReadsListsFlagsAndTheirOwnMotd) {
  const auto bytes = tolvane_text({
      "; a comment line",
      "MyRoom \"Room topic\" 0 2 1 0 1 \"Bad 10.0.0.1 Evil!*\" \"Op1 OP1 op2\" \"Voice\" 1 0 \"anon\"",
      line13(std::string(32, 'n')),
  });
  const MotdFiles motd{{"chmotd.MyRoom", tolvane_text({"Welcome", "", ""})},
                       {"chmotd.myroom", tolvane_text({"unused"})}};
  const auto read = read_channels_file(bytes, motd);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->layout, TolvaneLayout::Tolvane);
  ASSERT_EQ(read->channels.size(), 2u);
  const auto& room = read->channels[0];
  EXPECT_EQ(room.name, "MyRoom");
  EXPECT_EQ(room.topic, "Room topic");
  EXPECT_EQ(room.member_limit, 0);
  EXPECT_EQ(room.level, 2);
  EXPECT_TRUE(room.moderated);
  EXPECT_FALSE(room.is_private);
  EXPECT_TRUE(room.topic_changeable);
  EXPECT_EQ(room.bans, (std::vector<std::string>{"bad!*", "*!10.0.0.1", "evil!*"}));
  EXPECT_EQ(room.operators, (std::vector<std::string>{"op1", "op2"}));
  EXPECT_EQ(room.voices, (std::vector<std::string>{"voice"}));
  EXPECT_TRUE(room.anonymous);
  EXPECT_EQ(room.anonymous_label, "anon");
  EXPECT_EQ(room.motd, "Welcome");
  EXPECT_EQ(room.line, 2u);
  EXPECT_FALSE(read->channels[1].motd);
  EXPECT_EQ(read->unused_motd_files, (std::vector<std::string>{"chmotd.myroom"}));
}

TEST(TolvaneChannelsFile, MotdProblemsNameTheMotdFile) {
  const MotdFiles motd{{"chmotd.#room", "one\r\ntwo\nthree\r\n"}};
  const auto read = read_channels_file(tolvane_text({std::string(kLine13)}), motd);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (TolvaneChannelsError{"chmotd.#room", P::BareLineFeed, 2}));
}

TEST(TolvaneChannelsFile, SlavaNapLayoutAndChoices) {
  const auto choices = list_channel_choices(tolvane_text({std::string(kLine10)}));
  ASSERT_TRUE(choices);
  EXPECT_EQ(choices->layout, TolvaneLayout::SlavaNap);
  ASSERT_EQ(choices->channels.size(), 1u);
  EXPECT_EQ(choices->channels[0].name, "#hall");
  EXPECT_EQ(choices->channels[0].level, 1);
  const auto read = read_channels_file(tolvane_text({std::string(kLine10)}), {});
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->channels[0].anonymous);
  EXPECT_FALSE(read->channels[0].anonymous_label);
  const auto empty = list_channel_choices("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->layout);
}

}  // namespace
}  // namespace brellix::import
