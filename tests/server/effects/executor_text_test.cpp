// The console-name rewrite and the list selections of the executor.
#include "effects/executor_text.h"

#include <gtest/gtest.h>

#include "effects/cloak.h"
#include "effects/notice_frames.h"
#include "effects_fixture.h"

namespace brellix::effects {
namespace {

using testing::EffectsTest;
using testing::ReceivedFrame;

class ExecutorText : public EffectsTest {};

TEST_F(ExecutorText, ConsoleNameRewrite) {
  auto runtime = builder().build();
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {">Console-ab12cd34 #room", ">invite #room"},
      {">CONSOLE-AB12CD34", ">invite"},
      {"Console-ab12cd34 #room", "Console-ab12cd34 #room"},
      {">someone #room", ">someone #room"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_console_name_command(runtime, protocol::SharedBytes::copy_of(c.text), false).view(), c.expected)
        << c.text;
  }
  set_console_name("");
  EXPECT_EQ(rewrite_console_name_command(runtime, protocol::SharedBytes::copy_of(">x y"), false).view(), ">x y");
}

TEST_F(ExecutorText, CloakNoticeFramesPerEncoding) {
  auto runtime = builder().build();
  EXPECT_EQ(testing::split_frames(build_cloak_notice_frames(runtime, true, true)),
            (std::vector<ReceivedFrame>{{404, "You are now cloaked."}}));
  runtime.locale = settings::ProtocolLocale::JaJp;
  auto utf8 = testing::split_frames(build_cloak_notice_frames(runtime, true, false));
  auto cp932 = testing::split_frames(build_cloak_notice_frames(runtime, false, false));
  ASSERT_EQ(utf8.size(), 1u);
  ASSERT_EQ(cp932.size(), 1u);
  EXPECT_NE(utf8[0].payload, cp932[0].payload);
  EXPECT_EQ(*decode_field(cp932[0].payload, false), utf8[0].payload);
}

TEST(ExecutorLists, Selections) {
  EXPECT_FALSE(next_flagged_entry({}).has_value());
  auto flagged = next_flagged_entry({{"a", "b", "c", false}, {"d", "e", "f", true}});
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->first, "d");

  struct Row {
    std::optional<int> value;
  };
  std::vector<Row> rows{{1}, {}, {}};
  EXPECT_EQ(count_entries_without_value(rows, &Row::value, 5), 7u);
  EXPECT_EQ(count_entries_without_value(std::vector<Row>{}, &Row::value, 5), 5u);

  auto named = find_entry_by_either_name({{"x", "y"}, {"p", "q"}}, "q");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first_name, "p");
  EXPECT_FALSE(find_entry_by_either_name({{"x", "y"}}, "X"));

  auto login = find_login_record({{"Alice", 7, true}, {"bob", 7, false}, {"carol", 7, true}}, "ALICE", 7);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->name, "carol");

  EXPECT_EQ(split_text_by_ranges("hello world", {{0, 5}, {6, 5}}), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(split_text_by_ranges("a\xFF" "b", {{0, 3}}), (std::vector<std::string>{"a\xEF\xBF\xBD" "b"}));
}

}  // namespace
}  // namespace brellix::effects
