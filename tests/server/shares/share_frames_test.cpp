#include "shares/share_frames.h"

#include <gtest/gtest.h>

#include "encoding/cp932.h"

namespace brellix::shares {
namespace {

// The payload of one frame, checking its header.
std::string payload_of(const ResultFrameOutcome& frame, std::uint16_t type) {
  EXPECT_TRUE(frame.has_value());
  if (!frame) return {};
  std::string_view bytes = frame->view();
  auto split = protocol::split_frame(bytes);
  EXPECT_TRUE(split.has_value());
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(split->message_type, type);
  return std::string(split->payload);
}

const ResultEntry kEntry{"a b.mp3", 1234, 128, 44100, 300};

TEST(ResultFrames, SearchResultFields) {
  struct Case {
    OwnerRecord owner;
    SearchResultOptions options;
    std::string_view expected;
  };
  const OwnerRecord plain{"nick", "", 0x0100007F, 3, std::nullopt};
  const Case cases[] = {
      {plain, {}, "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 0 3"},
      {plain, {.asker_level = 2}, "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 16777343 3"},
      {plain, {.reveal_address = true, .asker_level = 1},
       "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 16777343 3"},
      {{"nick", "", std::nullopt, 3, std::nullopt}, {.asker_level = 4},
       "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 0 3"},
      {plain, {.show_queue = true, .show_software = true},
       "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 0 3 n/a \"\""},
      {{"nick", "Lite Client 1", std::nullopt, 0, std::array<std::uint64_t, 3>{1, 0, 3}},
       {.show_queue = true, .show_software = true},
       "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 0 0 -2 \"Lite Client 1\""},
      {{"nick", "Lite", std::nullopt, 0, std::array<std::uint64_t, 3>{~0ULL, ~0ULL, 0}}, {.show_queue = true, .show_software = true},
       "\"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300 nick 0 0 36893488147419103230 Lite"},
  };
  for (const Case& c : cases) {
    auto frame = encode_search_result_frame(201, "", kZeroChecksum, kEntry, c.owner, c.options);
    EXPECT_EQ(payload_of(frame, 201), c.expected);
  }
  auto hash_find = encode_search_result_frame(9275, "result ", "abc", kEntry, plain, {});
  EXPECT_EQ(payload_of(hash_find, 9275), "result \"a b.mp3\" abc 1234 128 44100 300 nick 0 3");
}

TEST(ResultFrames, EncodingAndLimits) {
  const OwnerRecord owner{"ニック", "", std::nullopt, 0, std::nullopt};
  const ResultEntry quoted{"say \"hi\".mp3", 1, 0, 0, 0};
  auto frame = encode_search_result_frame(201, "", kZeroChecksum, quoted, owner, {});
  EXPECT_EQ(encoding::decode_cp932(payload_of(frame, 201)).value(),
            "\"say \"hi\".mp3\" 00000000000000000000000000000000 1 0 0 0 ニック 0 0");

  const ResultEntry emoji{"\U0001F600.mp3", 1, 0, 0, 0};
  auto unencodable = encode_search_result_frame(201, "", kZeroChecksum, emoji, owner, {});
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error().kind, ResultFrameError::Kind::Unencodable);
  SearchResultOptions raw;
  raw.encoding = protocol::Encoding::Utf8;
  EXPECT_TRUE(encode_search_result_frame(201, "", kZeroChecksum, emoji, owner, raw).has_value());

  SearchResultOptions tight;
  tight.max_payload = 20;
  auto too_long = encode_search_result_frame(201, "", kZeroChecksum, kEntry, owner, tight);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ResultFrameError::Kind::Frame);
}

// Names short and long enough for the line to be encoded on either side of
// the encoder's stack buffer: the same bytes and the same refusal.
TEST(ResultFrames, LongLinesEncodeWholeOnEitherPath) {
  const OwnerRecord owner{"nick", "", std::nullopt, 0, std::nullopt};
  const std::string tail = " 00000000000000000000000000000000 1 0 0 0 nick 0 0";
  for (std::size_t kana : {1u, 600u, 670u, 690u, 2000u}) {
    SCOPED_TRACE(kana);
    std::string name;
    for (std::size_t i = 0; i < kana; ++i) name += "ア";
    name += ".mp3";
    const ResultEntry entry{name, 1, 0, 0, 0};
    auto frame = encode_search_result_frame(201, "", kZeroChecksum, entry, owner, {});
    const std::string payload = payload_of(frame, 201);
    EXPECT_EQ(payload.size(), 2 * kana + 4 + 2 + tail.size());
    EXPECT_EQ(encoding::decode_cp932(payload).value(), "\"" + name + "\"" + tail);

    const std::string unencodable_name = name + "\U0001F600";
    const ResultEntry unencodable{unencodable_name, 1, 0, 0, 0};
    auto refused = encode_search_result_frame(201, "", kZeroChecksum, unencodable, owner, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ResultFrameError::Kind::Unencodable);
  }
}

// Appending a result to a buffer that already holds bytes gives exactly the
// frame the frame-per-result encoder gives, and a refusal (the same error)
// leaves the buffer as it was: every path of the encoder, including the
// all-ASCII line written in place, the in-place CP932 one, the long line
// past the stack buffer, raw text, the shown fields, the longest numbers
// and the payload limits.
TEST(ResultFrames, AppendedResultIsTheSameFrameOrNothing) {
  struct Case {
    std::string name;
    std::string nick;
    SearchResultOptions options;
    std::string software = "Client 1";
    std::uint64_t size = 7;
  };
  std::string long_kana;
  for (int i = 0; i < 1200; ++i) long_kana += "ア";
  SearchResultOptions raw;
  raw.encoding = protocol::Encoding::Utf8;
  SearchResultOptions tight;
  tight.max_payload = 20;
  SearchResultOptions past_wire;
  past_wire.max_payload = protocol::kWireMaxPayload + 1;
  SearchResultOptions shown;
  shown.show_queue = shown.show_software = true;
  SearchResultOptions raw_tight = raw;
  raw_tight.max_payload = 20;
  SearchResultOptions revealed = shown;
  revealed.reveal_address = true;
  const Case cases[] = {
      {"plain ascii.mp3", "nick", {}},
      {"C:\\share\\~tilde.mp3", "nick", shown},
      {"ア mixed ニック.mp3", "ニック", {}},
      {long_kana + ".mp3", "nick", {}},
      {"\U0001F600.mp3", "nick", {}},
      {"\U0001F600.mp3", "nick", raw},
      {"a b.mp3", "nick", tight},
      {"a b.mp3", "nick", past_wire},
      {long_kana + "\U0001F600", "nick", {}},
      {std::string(3000, 'a') + ".mp3", "nick", {}},
      {"plain.mp3", "ニック", {}},
      {"plain.mp3", "nick", shown, "ソフト 1"},
      {"plain.mp3", "nick", shown, ""},
      {"plain.mp3", "nick", raw_tight},
      {"plain.mp3", "nick", revealed, "Client", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const ResultEntry entry{c.name, c.size, 128, 44100, 60};
    const OwnerRecord owner{c.nick, c.software, 0xFFFFFFFF, 255, std::nullopt};
    auto whole = encode_search_result_frame(201, "", kZeroChecksum, entry, owner, c.options);
    protocol::ByteBuffer buffer;
    buffer.append(std::string_view("\x00\x00\xca\x00", 4));
    auto appended = append_search_result_frame(buffer, 201, "", kZeroChecksum, entry, owner, c.options);
    ASSERT_EQ(appended.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(buffer.view(), std::string(std::string_view("\x00\x00\xca\x00", 4)) + std::string(whole->view()));
    } else {
      EXPECT_EQ(appended.error(), whole.error());
      EXPECT_EQ(buffer.view(), std::string_view("\x00\x00\xca\x00", 4));
    }
  }
}

TEST(ResultFrames, EndAndBrowseFrames) {
  auto end = encode_search_end_frame(65535);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->view(), std::string_view("\x00\x00\xca\x00", 4));
  EXPECT_EQ(payload_of(encode_browse_entry_frame(kEntry, "nick", protocol::Encoding::Cp932, 65535), 212),
            "nick \"a b.mp3\" 00000000000000000000000000000000 1234 128 44100 300");
  EXPECT_EQ(payload_of(encode_browse_end_address_frame("nick", 16777343, protocol::Encoding::Cp932, 65535), 213), "nick 16777343");
  EXPECT_EQ(payload_of(encode_browse_end_frame("Somebody", protocol::Encoding::Cp932, 65535), 213), "Somebody");
  EXPECT_FALSE(encode_search_end_frame(65536).has_value());
}

}  // namespace
}  // namespace brellix::shares
