#include "features/peering/link_egress.h"

#include <gtest/gtest.h>

#include <map>

#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

using Lines = std::vector<std::string>;

// Links to named servers, each in its own text mode.
class NamedLinks : public FakeLinks {
 public:
  std::map<std::string, std::uint8_t> servers;  // name -> 0 CP932, 1 UTF-8
  Lines to_server;
  Lines broadcast;
  std::uint8_t query_server_link_flag(std::string_view name) override {
    auto it = servers.find(std::string(name));
    return it == servers.end() ? 2 : it->second;
  }
  runtime::Awaitable<bool> send_server_message(std::string name, protocol::Message message) override {
    to_server.push_back(name + " " + std::to_string(message.message_type) + " " + message.payload.to_string());
    co_return true;
  }
  runtime::Awaitable<bool> broadcast_to_links(protocol::Message message) override {
    broadcast.push_back(std::to_string(message.message_type) + " " + message.payload.to_string());
    co_return !servers.empty();
  }
};

class LinkEgress : public BrokeringTest {
 protected:
  std::shared_ptr<NamedLinks> named = std::make_shared<NamedLinks>();
  BrokeringContext egress_context() {
    auto c = context();
    c.links = named;
    return c;
  }
  bool run(runtime::Awaitable<bool> send) { return *scheduler.block_on(std::move(send)); }
};

TEST_F(LinkEgress, ServerPingTakesTheLinksModeForTheName) {
  named->servers = {{"cp", 0}, {"utf", 1}};
  const std::string name = "\xE3\x81\x82";  // one character both modes carry
  EXPECT_TRUE(run(forward_server_ping_over_link(egress_context(), "utf", name, "12 ab")));
  EXPECT_TRUE(run(forward_server_ping_over_link(egress_context(), "cp", name, "12 ab")));
  EXPECT_FALSE(run(forward_server_ping_over_link(egress_context(), "gone", name, "12")));
  EXPECT_FALSE(run(forward_server_ping_over_link(egress_context(), "cp", "\xF0\x9F\x98\x80", "12")));
  EXPECT_EQ(named->to_server, (Lines{"utf 750 \xE3\x81\x82 12 ab", "cp 750 \x82\xA0 12 ab"}));
  EXPECT_FALSE(run(forward_server_ping_over_link(context(), "cp", name, "12")));  // no link service
}

TEST_F(LinkEgress, NamedTextIsConvertedToTheLinksMode) {
  named->servers = {{"cp", 0}, {"utf", 1}};
  EXPECT_TRUE(run(send_named_text_over_link(egress_context(), "cp", "ann", "\xE3\x81\x82", protocol::Encoding::Utf8)));
  EXPECT_TRUE(run(send_named_text_over_link(egress_context(), "utf", "ann", "\x82\xA0", protocol::Encoding::Cp932)));
  EXPECT_TRUE(run(send_named_text_over_link(egress_context(), "utf", "ann", "\xE3\x81\x82", protocol::Encoding::Utf8)));
  // Text the link's mode cannot carry, or not in the caller's encoding.
  EXPECT_FALSE(run(send_named_text_over_link(egress_context(), "cp", "ann", "\xF0\x9F\x98\x80", protocol::Encoding::Utf8)));
  EXPECT_FALSE(run(send_named_text_over_link(egress_context(), "utf", "ann", "\xFF\xFF", protocol::Encoding::Utf8)));
  EXPECT_EQ(named->to_server,
            (Lines{"cp 8033 ann \x82\xA0", "utf 8033 ann \xE3\x81\x82", "utf 8033 ann \xE3\x81\x82"}));
}

TEST_F(LinkEgress, NamedPayloadGoesToEveryLinkUnchanged) {
  named->servers = {{"cp", 0}};
  EXPECT_TRUE(run(send_named_payload_over_link(egress_context(), "\xE3\x81\x82", "\xFF raw", protocol::Encoding::Cp932)));
  EXPECT_TRUE(run(send_named_payload_over_link(egress_context(), "\xE3\x81\x82", "x", protocol::Encoding::Utf8)));
  EXPECT_EQ(named->broadcast, (Lines{"8033 \x82\xA0 \xFF raw", "8033 \xE3\x81\x82 x"}));
}

}  // namespace
}  // namespace brellix::features::testing
