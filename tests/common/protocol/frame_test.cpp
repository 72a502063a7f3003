#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

std::string frame_bytes(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(type & 0xFF));
  out.push_back(static_cast<char>(type >> 8));
  out.append(payload);
  return out;
}

FrameDecoder make_decoder(std::size_t max_payload, std::size_t max_buffered) {
  auto decoder = FrameDecoder::create(max_payload, max_buffered);
  EXPECT_TRUE(decoder.has_value());
  return std::move(*decoder);
}

// Drains every complete frame; fails the test on a decoder error.
std::vector<Message> drain(FrameDecoder& decoder) {
  std::vector<Message> out;
  for (;;) {
    auto next = decoder.next();
    EXPECT_TRUE(next.has_value()) << describe(next.error());
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST(FrameEncode, LimitsAndLayout) {
  struct Case {
    std::size_t payload_size;
    std::size_t max_payload;
    std::optional<FrameError> error;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {0, 65535, std::nullopt},
      {65535, 65535, std::nullopt},
      {100, 100, std::nullopt},
      {101, 100, FrameError::payload_too_large(101, 100)},
      {0, 65536, FrameError::max_payload_exceeds_wire_limit(65536)},
      {10, 70000, FrameError::max_payload_exceeds_wire_limit(70000)},
  };
  for (const Case& c : cases) {
    const std::string payload(c.payload_size, 'x');
    const Message message{403, SharedBytes::copy_of(payload)};
    const auto frame = encode_frame(message, c.max_payload);
    if (c.error) {
      ASSERT_FALSE(frame.has_value()) << c.payload_size << "/" << c.max_payload;
      EXPECT_EQ(frame.error(), *c.error);
    } else {
      ASSERT_TRUE(frame.has_value()) << c.payload_size << "/" << c.max_payload;
      EXPECT_EQ(frame->view(), frame_bytes(403, payload));
    }
  }
}

// A payload built behind its header is framed where it lies; anything that
// no longer matches that header (another type, a narrower slice, a header of
// someone else's bytes, a size over the limit) is framed by a copy, and every
// frame reads as one built from scratch.
TEST(FrameEncode, FramedMessageInPlace) {
  const Message built = framed_message(205, {"Pat", " ", "hello there"});
  EXPECT_EQ(built.payload.view(), "Pat hello there");
  Message retyped = built;
  retyped.message_type = 404;
  const Message narrowed{205, built.payload.slice(0, 3)};
  // Bytes behind a header of another length, and behind one that reads as
  // their own (framing them where they lie gives the very same bytes).
  const Message foreign{205, SharedBytes::copy_of(frame_bytes(205, "Pat hello there!")).slice(4, 15)};
  const Message own_header{205, SharedBytes::copy_of(frame_bytes(205, "Pat hello there")).slice_from(4)};
  struct Case {
    const char* name;
    Message message;
    std::size_t max_payload;
    bool shared;
  };
  const Case cases[] = {
      {"as built", built, 65535, true},
      {"empty payload", framed_message(205, {}), 65535, true},
      {"another type", retyped, 65535, false},
      {"narrower slice", narrowed, 65535, false},
      {"header of other bytes", foreign, 65535, false},
      {"header that reads as its own", own_header, 65535, true},
  };
  for (const Case& c : cases) {
    const auto frame = encode_frame(c.message, c.max_payload);
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_EQ(frame->view(), frame_bytes(c.message.message_type, c.message.payload.view())) << c.name;
    EXPECT_EQ(frame->shares_storage_with(c.message.payload), c.shared) << c.name;
  }
  // The limits hold as for any payload.
  EXPECT_EQ(encode_frame(built, 10).error(), FrameError::payload_too_large(15, 10));
  EXPECT_EQ(encode_frame(built, 65536).error(), FrameError::max_payload_exceeds_wire_limit(65536));
  const std::string large(70000, 'x');
  EXPECT_EQ(encode_frame(framed_message(205, {large}), 65535).error(), FrameError::payload_too_large(70000, 65535));
}

TEST(FrameEncode, ErrorTexts) {
  EXPECT_EQ(describe(FrameError::max_payload_exceeds_wire_limit(65536)),
            "max payload 65536 exceeds the u16 wire limit");
  EXPECT_EQ(describe(FrameError::max_buffered_bytes_too_small(103, 104)),
            "max buffered bytes 103 is smaller than required minimum 104");
  EXPECT_EQ(describe(FrameError::buffer_capacity_exceeded(104, 100, 5)),
            "buffer capacity 104 exceeded by 100 buffered and 5 incoming bytes");
  EXPECT_EQ(describe(FrameError::payload_too_large(101, 100)),
            "payload length 101 exceeds configured maximum 100");
  EXPECT_EQ(describe(FrameError::decoder_failed()), "decoder is in a terminal failed state");
}

TEST(FrameBuilders, FixedTypesAndLimits) {
  const std::string text = "hello world!";  // 12 bytes
  const auto error = error_frame(text, 65535);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->size(), 16u);
  EXPECT_EQ(error->view(), frame_bytes(404, text));
  const auto login = login_error_frame(text, 65535);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->view(), frame_bytes(0, text));
  const auto typed = encode_typed_frame(621, text, 65535);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->view(), frame_bytes(621, text));

  EXPECT_EQ(error_frame(text, 11).error(), FrameError::payload_too_large(12, 11));
  EXPECT_EQ(login_error_frame(text, 11).error(), FrameError::payload_too_large(12, 11));
  EXPECT_EQ(encode_typed_frame(621, text, 11).error(), FrameError::payload_too_large(12, 11));

  // The notice message carries the given bytes without a copy, and frames
  // as the notice frame does.
  const SharedBytes notice = SharedBytes::copy_of(text);
  const Message message = error_message(notice);
  EXPECT_EQ(message.message_type, 404);
  EXPECT_TRUE(message.payload.shares_storage_with(notice));
  const auto framed = encode_frame(message, 65535);
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(framed->view(), error->view());
}

TEST(FrameBuilders, EchoOnlyType4) {
  const Message four{4, SharedBytes::copy_of("ping me")};
  const auto echo = echo_type4_frame(four, 65535);
  ASSERT_TRUE(echo.has_value());
  ASSERT_TRUE(echo->has_value());
  EXPECT_EQ((*echo)->view(), frame_bytes(4, "ping me"));
  EXPECT_FALSE(echo_type4_frame(Message{5, SharedBytes::copy_of("x")}, 65535).has_value());
  const auto too_long = echo_type4_frame(four, 3);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(too_long->error(), FrameError::payload_too_large(7, 3));
}

TEST(SplitFrame, CompleteAndIncomplete) {
  const std::string two = frame_bytes(403, "abc") + frame_bytes(404, "");
  std::string_view cursor = two;
  auto first = split_frame(cursor);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message_type, 403);
  EXPECT_EQ(first->payload, "abc");
  auto second = split_frame(cursor);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message_type, 404);
  EXPECT_EQ(second->payload, "");
  EXPECT_TRUE(cursor.empty());
  EXPECT_FALSE(split_frame(cursor).has_value());

  for (const std::string& bytes : {std::string("\x03\x00\x93", 3), frame_bytes(1, "abcd").substr(0, 7)}) {
    std::string_view short_cursor = bytes;
    EXPECT_FALSE(split_frame(short_cursor).has_value());
    EXPECT_EQ(short_cursor.size(), bytes.size());
  }
}

TEST(LastFrameType, OnlyWhenWholeFrames) {
  const std::string two = frame_bytes(403, "abc") + frame_bytes(404, "de");
  struct Case {
    std::string bytes;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {two, 404},
      {two + "x", std::nullopt},
      {two + "xyz", std::nullopt},
      {two.substr(0, two.size() - 1), std::nullopt},
      {frame_bytes(7, ""), 7},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_frame_type(c.bytes), c.expected) << c.bytes.size();
}

TEST(FrameDecoderCreate, Limits) {
  EXPECT_TRUE(FrameDecoder::create(100, 104).has_value());
  EXPECT_TRUE(FrameDecoder::create(65535, 65539).has_value());
  EXPECT_EQ(FrameDecoder::create(100, 103).error(), FrameError::max_buffered_bytes_too_small(103, 104));
  EXPECT_EQ(FrameDecoder::create(65536, 1 << 20).error(),
            FrameError::max_payload_exceeds_wire_limit(65536));
}

TEST(FrameDecoder, OversizedHeaderFailsBeforePayload) {
  auto decoder = make_decoder(100, 104);
  ASSERT_TRUE(decoder.push(std::string("\x65\x00\x94\x01", 4)).has_value());  // announces 101
  const auto next = decoder.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), FrameError::payload_too_large(101, 100));
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(decoder.buffered(), 0u);
  EXPECT_EQ(decoder.push("x").error(), FrameError::decoder_failed());
  EXPECT_EQ(decoder.next().error(), FrameError::decoder_failed());
}

TEST(FrameDecoder, BufferLimitIsInclusive) {
  auto decoder = make_decoder(100, 104);
  // A partial frame announcing 100 bytes keeps everything buffered.
  const std::string frame = frame_bytes(1, std::string(100, 'p'));
  ASSERT_TRUE(decoder.push(std::string_view(frame).substr(0, 100)).has_value());
  auto filling = make_decoder(100, 104);
  ASSERT_TRUE(filling.push(std::string_view(frame).substr(0, 100)).has_value());

  // Exactly to the limit: accepted, and the frame comes out.
  ASSERT_TRUE(decoder.push(std::string_view(frame).substr(100, 4)).has_value());
  const auto messages = drain(decoder);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload, std::string(100, 'p'));

  // One byte past it: the decoder fails, empty, keeping none of the bytes.
  const auto over = filling.push("12345");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), FrameError::buffer_capacity_exceeded(104, 100, 5));
  EXPECT_TRUE(filling.failed());
  EXPECT_EQ(filling.buffered(), 0u);
  EXPECT_EQ(filling.next().error(), FrameError::decoder_failed());
}

TEST(FrameDecoder, FramesInOnePushAndByteByByte) {
  auto decoder = make_decoder(65535, 65539);
  const std::string a = frame_bytes(403, "first");
  const std::string b = frame_bytes(404, "");
  ASSERT_TRUE(decoder.push(a + b).has_value());
  auto messages = drain(decoder);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message_type, 403);
  EXPECT_EQ(messages[0].payload, "first");
  EXPECT_EQ(messages[1].message_type, 404);
  EXPECT_TRUE(messages[1].payload.empty());

  const std::string c = frame_bytes(205, "one byte at a time");
  for (std::size_t i = 0; i < c.size(); ++i) {
    ASSERT_TRUE(decoder.push(c.substr(i, 1)).has_value());
    const auto next = decoder.next();
    ASSERT_TRUE(next.has_value());
    if (i + 1 < c.size()) {
      EXPECT_FALSE(next->has_value()) << "early frame after byte " << i;
    } else {
      ASSERT_TRUE(next->has_value());
      EXPECT_EQ((*next)->message_type, 205);
      EXPECT_EQ((*next)->payload, "one byte at a time");
    }
  }
}

TEST(FrameDecoder, PayloadsAreSharedAndOutliveTheDecoder) {
  std::vector<Message> kept;
  {
    auto decoder = make_decoder(65535, 65539);
    ASSERT_TRUE(decoder.push(frame_bytes(1, "alpha") + frame_bytes(2, "beta")).has_value());
    kept = drain(decoder);
  }
  ASSERT_EQ(kept.size(), 2u);
  // Both payloads were split off one storage, not copied out of it.
  EXPECT_TRUE(kept[0].payload.shares_storage_with(kept[1].payload));
  const SharedBytes slice = kept[1].payload.slice(1, 2);
  EXPECT_TRUE(slice.shares_storage_with(kept[1].payload));
  EXPECT_EQ(kept[0].payload, "alpha");
  EXPECT_EQ(slice, "et");
}

// Random frames in random chunk sizes, with every decoded message kept alive
// while decoding goes on: the decoder must never write over bytes it has
// handed out, whether it compacts or moves to new storage.
TEST(FrameDecoder, RandomChunkingKeepsHandedOutPayloadsIntact) {
  std::mt19937 rng(12345);
  for (const std::size_t max_payload : {std::size_t{40}, std::size_t{300}, std::size_t{65535}}) {
    auto decoder = make_decoder(max_payload, max_payload + 4 + 50);
    std::vector<std::pair<std::uint16_t, std::string>> sent;
    std::string stream;
    for (int i = 0; i < 400; ++i) {
      std::uniform_int_distribution<std::size_t> length(0, std::min<std::size_t>(max_payload, 600));
      std::string payload(length(rng), '\0');
      for (char& ch : payload) ch = static_cast<char>(rng());
      const auto type = static_cast<std::uint16_t>(rng());
      sent.emplace_back(type, payload);
      stream += frame_bytes(type, payload);
    }
    std::vector<Message> received;
    std::size_t at = 0;
    while (at < stream.size()) {
      // Never more than the buffer can take on top of what is buffered.
      const std::size_t room = decoder.max_buffered_bytes() - decoder.buffered();
      std::uniform_int_distribution<std::size_t> chunk(1, std::max<std::size_t>(1, room));
      const std::size_t n = std::min(chunk(rng), stream.size() - at);
      ASSERT_TRUE(decoder.push(std::string_view(stream).substr(at, n)).has_value());
      at += n;
      for (auto& m : drain(decoder)) received.push_back(std::move(m));
    }
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(received[i].message_type, sent[i].first) << i;
      EXPECT_EQ(received[i].payload, sent[i].second) << i;
    }
  }
}

}  // namespace
}  // namespace brellix::protocol
