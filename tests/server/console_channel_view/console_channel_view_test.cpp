#include "console_channel_view/console_channel_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/shared_bytes.h"

namespace brellix::console_channel_view {
namespace {

using Kind = ConsoleChannelEventKind;

std::string frame(std::uint16_t type, std::string_view payload) {
  std::string bytes;
  bytes += static_cast<char>(payload.size() & 0xFF);
  bytes += static_cast<char>((payload.size() >> 8) & 0xFF);
  bytes += static_cast<char>(type & 0xFF);
  bytes += static_cast<char>(type >> 8);
  bytes += payload;
  return bytes;
}

// Everything the subscriber has been given so far.
std::vector<ConsoleChannelEvent> drain(ConsoleChannelSubscriber& subscriber) {
  std::vector<ConsoleChannelEvent> events;
  while (auto next = subscriber.try_take()) {
    if (auto* event = std::get_if<ConsoleChannelEvent>(&*next)) events.push_back(*event);
  }
  return events;
}

std::optional<ConsoleChannelEvent> publish_one(std::uint16_t type, std::string_view payload, protocol::Encoding encoding = protocol::Encoding::Utf8) {
  auto view = new_console_channel_view();
  auto subscriber = view->subscribe();
  publish_console_frame(*view, frame(type, payload), encoding);
  auto events = drain(subscriber);
  EXPECT_LE(events.size(), 1u);
  if (events.empty()) return std::nullopt;
  return events.front();
}

TEST(ConsoleChannelViewTest, FramesBecomeEventsByType) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<ConsoleChannelEvent> expected;
  };
  const Case cases[] = {
      {403, "#chat alice hello there", ConsoleChannelEvent{"#chat", "alice", "hello there", Kind::Public}},
      {403, "#chat alice", std::nullopt},
      {403, "#chat alice ", std::nullopt},
      {824, "#chat bob \"waves\"", ConsoleChannelEvent{"#chat", "bob", "waves", Kind::Emote}},
      {824, "#chat bob \"", ConsoleChannelEvent{"#chat", "bob", "\"", Kind::Emote}},
      {824, "#chat bob \"waves", ConsoleChannelEvent{"#chat", "bob", "\"waves", Kind::Emote}},
      {404, "", std::nullopt},
      {404, "no such user", ConsoleChannelEvent{"", "", "no such user", Kind::Notice}},
      {205, "carol hi you", ConsoleChannelEvent{"", "carol", "hi you", Kind::Private}},
      {205, "carol", std::nullopt},
      {205, " carol", std::nullopt},
      {205, "carol ", std::nullopt},
      {406, "#chat dave", ConsoleChannelEvent{"#chat", "dave", "", Kind::Joined}},
      {406, "#chat dave 42 3", ConsoleChannelEvent{"#chat", "dave", "42 3", Kind::Joined}},
      {406, "#chat", std::nullopt},
      {407, "#chat dave 42 3", ConsoleChannelEvent{"#chat", "dave", "42 3", Kind::Parted}},
      {410, "#chat", ConsoleChannelEvent{"#chat", "", "", Kind::Topic}},
      {410, "#chat the new topic", ConsoleChannelEvent{"#chat", "", "the new topic", Kind::Topic}},
      {410, " #chat", std::nullopt},
      {405, "#chat", std::nullopt},
      {408, "#chat dave 1 2", std::nullopt},
      {409, "#chat", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish_one(c.type, c.payload), c.expected) << c.type << " " << c.payload;
  }
}

TEST(ConsoleChannelViewTest, TextsAreDecodedByTheConsolesEncoding) {
  // "あ" in CP932 is 0x82 0xA0.
  EXPECT_EQ(publish_one(403, "#ch bob \x82\xA0", protocol::Encoding::Cp932), (ConsoleChannelEvent{"#ch", "bob", "\xE3\x81\x82", Kind::Public}));
  EXPECT_FALSE(publish_one(403, "#ch bob \x82", protocol::Encoding::Cp932));       // a lone lead byte
  EXPECT_FALSE(publish_one(403, "#ch bob \xE3\x81", protocol::Encoding::Utf8));    // cut UTF-8
  EXPECT_EQ(publish_one(403, "#ch bob \xE3\x81\x82", protocol::Encoding::Utf8), (ConsoleChannelEvent{"#ch", "bob", "\xE3\x81\x82", Kind::Public}));
}

TEST(ConsoleChannelViewTest, ShortFramesAndLateSubscribersGetNothingAndLaggardsGoOn) {
  auto view = new_console_channel_view();
  auto early = view->subscribe();
  publish_console_frame(*view, std::string("\x00\x00\x93", 3), protocol::Encoding::Utf8);
  publish_console_frame(*view, frame(404, "first"), protocol::Encoding::Utf8);
  auto late = view->subscribe();
  EXPECT_TRUE(drain(late).empty());
  ASSERT_EQ(drain(early).size(), 1u);

  for (int i = 0; i < 300; ++i) publish_console_frame(*view, frame(404, "n" + std::to_string(i)), protocol::Encoding::Utf8);
  auto lagging = late.try_take();
  ASSERT_TRUE(lagging);
  ASSERT_TRUE(std::holds_alternative<runtime::BroadcastLagged>(*lagging));
  EXPECT_EQ(std::get<runtime::BroadcastLagged>(*lagging).missed, 44u);
  auto rest = drain(late);
  ASSERT_EQ(rest.size(), 256u);
  EXPECT_EQ(rest.front().text, "n44");
  EXPECT_EQ(rest.back().text, "n299");
}

TEST(ConsoleChannelViewTest, ItemsPublishEveryFrameAndAnswerTheirReceipts) {
  auto view = new_console_channel_view();
  auto subscriber = view->subscribe();
  auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
  registry::FramesWithReceiptItem item{std::move(sender), {}};
  item.frames.push_back(protocol::SharedBytes::copy_of(frame(404, "one")));
  item.frames.push_back(protocol::SharedBytes::copy_of(frame(404, "two")));
  view->accept(std::move(item), protocol::Encoding::Utf8);
  auto events = drain(subscriber);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text, "two");
  EXPECT_TRUE(receiver.try_receive());
}

TEST(ConsoleChannelViewTest, EventJsonListsItsFourTextsInKeyOrder) {
  EXPECT_EQ(console_channel_event_json({"#chat", "alice", "say \"hi\"", Kind::Public}),
            R"({"channel":"#chat","kind":"public","sender":"alice","text":"say \"hi\""})");
  EXPECT_EQ(console_channel_event_json({"", "", "", Kind::Notice}),
            R"({"channel":"","kind":"notice","sender":"","text":""})");
}

TEST(ConsoleChannelViewTest, ChannelNamesOfTheConsoleRoutes) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {std::string(256, 'c'), true},
      {std::string(257, 'c'), false},
      {"", false},
      {"  ", false},
      {"\xE3\x80\x80", false},           // only U+3000
      {"\xE3\x80\x80room", true},        // begins with U+3000
      {"two words", false},
      {"tab\there", false},
      {"bell\x7F", false},
      {"c1\xC2\x85", false},             // U+0085
      {"#chat", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_console_channel_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace brellix::console_channel_view
