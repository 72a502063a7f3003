#include "features/messaging/guild_private_messages.h"

#include <gtest/gtest.h>

#include "registry/terminal_changes.h"
#include "registry/terminal_preferences.h"
#include "testkit/brokering_fixture.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features::testing {
namespace {

using Frames = std::vector<BrokeringFrame>;

class GuildImDelivery : public BrokeringTest {
 protected:
  const GuildSenderNames gus{"gus", "gus@north"};

  GuildImVerdict deliver(std::optional<BrokeringContext> c, GuildSenderNames sender, std::string to,
                         std::string text) {
    std::shared_ptr<const BrokeringContext> shared;
    if (c) shared = std::make_shared<const BrokeringContext>(std::move(*c));
    return scheduler.block_on(deliver_guild_private_message(std::move(shared), std::move(sender), std::move(to),
                                                            std::move(text))).value();
  }
  std::string not_online(std::string_view name) {
    return std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX,
                                                   settings::ProtocolLocale::En)) +
           std::string(name) +
           std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX,
                                                   settings::ProtocolLocale::En));
  }
};

}  // namespace
}  // namespace brellix::features::testing

namespace brellix::features {
// Beside its type, where GoogleTest looks for a value's printer.
static void PrintTo(const GuildImVerdict& verdict, std::ostream* out) {
  *out << "failure " << (verdict.failure ? std::to_string(*verdict.failure) : "none") << ", kept from "
       << verdict.keep_offline_from.value_or("nobody");
}
}  // namespace brellix::features

namespace brellix::features::testing {
namespace {

const GuildImVerdict kDelivered{};
GuildImVerdict failed(std::uint8_t code) { return GuildImVerdict{code, std::nullopt}; }

TEST_F(GuildImDelivery, LocalRecipientsGetTheMessageUnderTheVisibleName) {
  auto ann = join("ann");
  auto bob = join("bob");
  ASSERT_TRUE(registry::add_ignored_name(*registry, key(bob), "gus", std::nullopt));
  auto mod = join("mod", {}, 6699, registry::PeerAddress::v4(10, 0, 0, 9), protocol::Encoding::Cp932,
                  registry::kLevelModerator);
  ASSERT_TRUE(registry::set_terminal_cloak(*registry, key(mod), 1));
  struct Case {
    std::string name;
    GuildSenderNames sender;
    std::string to;
    std::string text;
    GuildImVerdict verdict;
    Frames ann_frames;
  };
  const std::vector<Case> cases = {
      {"delivered", gus, "ann", "hi there", kDelivered, {{205, "gus hi there"}}},
      {"blank text goes nowhere", gus, "ann", " \t ", kDelivered, {}},
      {"no visible name here", {std::nullopt, "gus@north"}, "ann", "hi", failed(kGuildImNoVisibleName), {}},
      {"ignored", gus, "bob", "hi", failed(kGuildImRefused), {}},
      {"ignored, blank text", gus, "bob", "", failed(kGuildImRefused), {}},
      {"not in the terminal's encoding", gus, "ann", "\xF0\x9F\x98\x80", failed(kGuildImNotEncodable), {}},
      {"cloaked moderator", gus, "mod", "hi", failed(kGuildImNotOnline), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliver(context(), c.sender, c.to, c.text), c.verdict) << c.name;
    EXPECT_EQ(drain_brokering(terminals[ann]), c.ann_frames) << c.name;
  }
  EXPECT_TRUE(drain_brokering(terminals[bob]).empty());
  EXPECT_TRUE(drain_brokering(terminals[mod]).empty());
}

TEST_F(GuildImDelivery, AbsentRecipientsKeepTheMessageUnderTheLabel) {
  struct Case {
    std::string name;
    GuildSenderNames sender;
    std::string text;
    std::optional<std::string> kept_from;
  };
  const std::vector<Case> cases = {
      {"label first", gus, "hello", "gus@north"},
      {"visible name without a label", {"gus", std::nullopt}, "hello", "gus"},
      {"no name at all", {std::nullopt, std::nullopt}, "hello", std::nullopt},
      {"blank", gus, "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliver(context(), c.sender, "zed", c.text), (GuildImVerdict{kGuildImNotOnline, c.kept_from})) << c.name;
  }
  // Without the brokering context nobody is online and nothing is kept.
  EXPECT_EQ(deliver(std::nullopt, gus, "zed", "hello"), failed(kGuildImNotOnline));
}

TEST_F(GuildImDelivery, LinkedRecipientsGetItAlongTheirRouteUnderTheLabel) {
  add_remote("lin", 4, 2);
  ASSERT_TRUE(remote_users->set_link_owner(4, registry::LinkOwner{"south", "s", 2, 0}).has_value());
  EXPECT_EQ(deliver(linked_context(), gus, "lin", "hi"), kDelivered);
  EXPECT_EQ(links->delivered, (std::vector<std::string>{"lin 4 205 gus@north hi"}));
  // Blank text, no label, or no links: nothing goes along the route.
  EXPECT_EQ(deliver(linked_context(), gus, "lin", " "), kDelivered);
  EXPECT_EQ(deliver(linked_context(), {"gus", std::nullopt}, "lin", "hi"), failed(kGuildImNotOnline));
  EXPECT_EQ(deliver(context(), gus, "lin", "hi"), failed(kGuildImNotOnline));
  // A CP932 link cannot carry the text.
  EXPECT_EQ(deliver(linked_context(), gus, "lin", "\xF0\x9F\x98\x80"), failed(kGuildImNotEncodable));
  EXPECT_EQ(links->delivered.size(), 1u);
}

TEST_F(GuildImDelivery, FailureNoticesReachEveryTerminalOfTheSender) {
  auto first = join("ann");
  auto second = join("ann", {}, 0, registry::PeerAddress::v4(10, 0, 0, 3));
  deliver_guild_failure_notice(context(), "ann", "gus", "im-failure-notice");
  for (auto terminal : {first, second}) {
    EXPECT_EQ(drain_brokering(terminals[terminal]), (Frames{{404, not_online("gus")}}));
  }
  // A direct browse the peer could not pass on: the firewall notice for
  // code 16 (naming the target of a request), else "could not reach".
  auto firewalled = [](std::string_view target) {
    return texts::render_protocol_text(texts::Key::DIRECT_BROWSE_FIREWALL, settings::ProtocolLocale::En,
                                       {{"target", target}});
  };
  deliver_guild_direct_browse_failure(context(), "ann", "gus", 640, 3);
  EXPECT_EQ(drain_brokering(terminals[first]), (Frames{{642, "gus \"" + not_online("gus") + "\""}}));
  deliver_guild_direct_browse_failure(context(), "ann", "gus", 640, 16);
  EXPECT_EQ(drain_brokering(terminals[first]), (Frames{{642, "gus \"" + firewalled("gus") + "\""}}));
  deliver_guild_direct_browse_failure(context(), "ann", "gus", 641, 16);
  EXPECT_EQ(drain_brokering(terminals[first]), (Frames{{642, "gus \"" + firewalled("$1") + "\""}}));
  // Nobody of that name: nothing is sent.
  deliver_guild_failure_notice(context(), "nobody", "gus", "im-failure-notice");
  EXPECT_TRUE(drain_brokering(terminals[first]).empty());
}

}  // namespace
}  // namespace brellix::features::testing
