#include "protocol/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

Message msg(std::uint16_t type, std::string_view payload) {
  return Message{type, SharedBytes::copy_of(payload)};
}

TEST(TransferTest, ParsesRequests) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    TransferKind kind;
    std::string target;
    std::string file_name;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {203, "bob \"my song.mp3\"", TransferKind::Download, "bob", "my song.mp3", "my song.mp3"},
      {500, "bob \"a b\" 7", TransferKind::AlternateDownload, "bob", "a b", "\"a b\" 7"},
      {608, "bob  file", TransferKind::AcceptUpload, "bob", " file", " file"},
      // A quote never closed: the rest ends where the splitter ends the field.
      {609, "bob \"open end", TransferKind::AcceptFailed, "bob", "open end", "open end"},
      {203, "bob file.mp3 extra", TransferKind::Download, "bob", "file.mp3", "file.mp3 extra"},
  };
  for (const auto& c : cases) {
    const Message m = msg(c.type, c.payload);
    const auto parsed = parse_transfer_request(m);
    ASSERT_TRUE(parsed.is_parsed()) << c.payload;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->target.view(), c.target);
    EXPECT_EQ(parsed->file_name.view(), c.file_name);
    EXPECT_EQ(parsed->rest.view(), c.rest) << c.payload;
    EXPECT_EQ(parsed->payload.view(), c.payload);
    // Views of the received payload, never copies.
    EXPECT_TRUE(parsed->rest.shares_storage_with(m.payload));
    EXPECT_TRUE(parsed->target.shares_storage_with(m.payload));
  }
}

TEST(TransferTest, RefusedRequests) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    ParseStatus expected;
  };
  const std::vector<Case> cases = {
      {205, "bob file", ParseStatus::OtherType},
      {203, "bob", ParseStatus::Malformed},
      {203, "bob ", ParseStatus::Malformed},
      {609, "", ParseStatus::Malformed},
      {608, "bob \"", ParseStatus::Malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_transfer_request(msg(c.type, c.payload)).status(), c.expected) << c.payload;
  }
}

TEST(TransferTest, LinkForms) {
  const auto linked = parse_linked_transfer_request(msg(500, "alice bob \"a b.mp3\""));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->sender, "alice");
  EXPECT_EQ(linked->request.kind, TransferKind::AlternateDownload);
  EXPECT_EQ(linked->request.target, "bob");
  EXPECT_EQ(linked->request.file_name, "a b.mp3");
  EXPECT_EQ(linked->request.payload, "bob \"a b.mp3\"");

  for (const auto& [type, payload] : std::vector<std::pair<std::uint16_t, std::string>>{
           {500, "alice"}, {500, "alice bob"}, {500, ""}, {619, "alice bob file"},
           {404, "alice bob file"}}) {
    EXPECT_FALSE(parse_linked_transfer_request(msg(type, payload)).has_value()) << payload;
  }

  const auto queue = parse_linked_queue_limit(msg(619, "alice bob \"x y\" 5 more"));
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(queue->sender, "alice");
  EXPECT_EQ(queue->request.user, "bob");
  EXPECT_EQ(queue->request.file_name, "x y");
  ASSERT_TRUE(queue->request.limit.has_value());
  EXPECT_EQ(*queue->request.limit, "5");
  EXPECT_FALSE(parse_linked_queue_limit(msg(619, "alice bob")).has_value());
  EXPECT_FALSE(parse_linked_queue_limit(msg(203, "alice bob file")).has_value());
}

TEST(TransferTest, QueueLimit) {
  const auto two = parse_queue_limit(msg(619, "bob file"));
  ASSERT_TRUE(two.is_parsed());
  EXPECT_FALSE(two->limit.has_value());
  EXPECT_TRUE(parse_queue_limit(msg(619, "bob")).is_malformed());
  EXPECT_TRUE(parse_queue_limit(msg(620, "bob file 3")).is_other_type());
}

TEST(TransferTest, Encoders) {
  struct Case {
    Message message;
    std::uint16_t type;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {encode_transfer_request_message("alice", TransferKind::Download, "\"a b\" x"), 203,
       "alice \"a b\" x"},
      {encode_transfer_request_message("a", TransferKind::AlternateDownload, "f"), 500, "a f"},
      {encode_transfer_request_message("a", TransferKind::AcceptUpload, "f"), 608, "a f"},
      {encode_transfer_request_message("a", TransferKind::AcceptFailed, ""), 609, "a "},
      {encode_204_message("bob", 16777343, 6699, "a \"b\".mp3", "abc", 0), 204,
       "bob 16777343 6699 \"a \"b\".mp3\" abc 0"},
      {encode_501_message("", 0, 0, "", "", 255), 501, " 0 0 \"\"  255"},
      {encode_607_message("bob", "f.mp3", 7), 607, "bob \"f.mp3\" 7"},
      {encode_206_message("bob", "f 1.mp3"), 206, "bob \"f 1.mp3\""},
      {encode_609_message("bob", "f.mp3"), 609, "bob \"f.mp3\""},
      {encode_609_message(std::nullopt, "f 1.mp3"), 609, "f 1.mp3"},
      {build_queue_limit_message("bob", "f.mp3 3"), 619, "bob f.mp3 3"},
      {encode_620_message("bob", "f.mp3", -1, "10"), 620, "bob \"f.mp3\" -1 10"},
      {encode_620_message("bob", "f", -2147483647 - 1, ""), 620, "bob \"f\" -2147483648 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.message_type, c.type);
    EXPECT_EQ(c.message.payload, c.payload);
  }
}

TEST(TransferTest, TranscodeNotice) {
  const std::string utf8 = "bob \"\xe3\x81\x82.mp3\"";
  const std::string cp932 = "bob \"\x82\xa0.mp3\"";
  EXPECT_FALSE(transcode_transfer_notice(msg(205, cp932), protocol::Encoding::Cp932, protocol::Encoding::Utf8).has_value());

  const Message same = msg(204, utf8);
  const auto kept = transcode_transfer_notice(same, protocol::Encoding::Utf8, protocol::Encoding::Utf8);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->payload.shares_storage_with(same.payload));

  struct Case {
    std::uint16_t type;
    std::string payload;
    Encoding source_encoding;
    Encoding target_encoding;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {206, cp932, Encoding::Cp932, Encoding::Utf8, utf8},
      {642, utf8, Encoding::Utf8, Encoding::Cp932, cp932},
      {609, "bob \"\xc3\xa9\"", Encoding::Utf8, Encoding::Cp932, std::nullopt},  // é has no CP932 form
      {607, "bob \"\xff\"", Encoding::Utf8, Encoding::Cp932, std::nullopt},      // not UTF-8
      {501, "bob \"\x82\"", Encoding::Cp932, Encoding::Utf8, std::nullopt},      // not CP932
  };
  for (const auto& c : cases) {
    const auto out = transcode_transfer_notice(msg(c.type, c.payload), c.source_encoding,
                                               c.target_encoding);
    ASSERT_EQ(out.has_value(), c.expected.has_value()) << c.payload;
    if (out) {
      EXPECT_EQ(out->message_type, c.type);
      EXPECT_EQ(out->payload, *c.expected);
    }
  }
}

}  // namespace
}  // namespace brellix::protocol
