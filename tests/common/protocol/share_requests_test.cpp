#include "protocol/share_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

Message msg(std::uint16_t type, std::string_view payload) {
  return Message{type, SharedBytes::copy_of(payload)};
}

// "あ" in CP932, and a pair that decodes but encodes back to other bytes
// (an NEC-selected IBM extension character whose CP932 code is 0xFA 0x5C).
const std::string kA = "\x82\xa0";
const std::string kNotExact = "\xed\x40";

struct ErrorCase {
  std::uint16_t type;
  std::string payload;
  ShareRequestError expected;
};

TEST(ShareRequestTest, RefusedRequests) {
  using E = ShareRequestError;
  const std::vector<ErrorCase> cases = {
      {201, "a", E::OtherType},
      {100, "a.mp3 h 1 2 3", E::Malformed},
      {100, "a.mp3 h 9223372036854775808 2 3 4", E::InvalidNumber},
      {100, "a.mp3 h 1 2147483648 3 4", E::InvalidNumber},
      {100, "a.mp3 h 1 2 2147483648 4", E::InvalidNumber},
      {100, "a.mp3 h 1 2 3 2147483648", E::InvalidNumber},
      {100, "a.mp3 h +1 2 3 4", E::InvalidNumber},
      {100, "a.mp3 h \"1 2\" 2 3 4", E::InvalidNumber},
      {100, "a.mp3 h 1x 2 3 4", E::InvalidNumber},
      {100, "a.mp3 h 18446744073709551616 2 3 4", E::InvalidNumber},
      {100, "\"a.mp3\"x h 1 2 3 4", E::Malformed},
      {100, "\"\" h 1 2 3 4", E::Malformed},
      {100, "a\"b h 1 2 3 4", E::Malformed},
      {100, "a.mp3 h 1 2 3 \"4", E::Malformed},
      {100, "a.mp3 h 1 2 3 4 \"", E::Malformed},
      {100, "a.mp3\th 1 2 3 4", E::Malformed},
      {100, "a.mp3 h 1 2 3 4\x7f", E::Malformed},
      {100, kNotExact + ".mp3 h 1 2 3 4", E::InvalidEncoding},
      {100, "\x82 h 1 2 3 4", E::InvalidEncoding},
      // The control byte is found before the encoding fault.
      {100, "\x82\th 1 2 3 4", E::Malformed},
      {102, "a b", E::Malformed},
      {102, "", E::Malformed},
      {102, "a\n", E::Malformed},
      {102, kNotExact, E::InvalidEncoding},
      {211, "alice bob", E::Malformed},
      {211, "alice\r", E::Malformed},
      {211, "\xf0\x40", E::InvalidEncoding},
      {10300, "f.avi 100 h", E::Malformed},
      {10300, "f.avi 100 h\tvideo", E::Malformed},
      {10300, "f.avi 1e3 h video", E::InvalidNumber},
      {10300, "f.avi 9223372036854775808 h video", E::InvalidNumber},
      {10300, "f.avi 100 h MP3", E::Mp3NeedsShareCommand},
      {10300, "f.avi 100 h audi0", E::UnknownMediaType},
      {10300, kNotExact + " 100 h video", E::InvalidEncoding},
      {200, "FILENAME\tCONTAINS x", E::Malformed},
      {200, "FILENAME CONTAINS", E::QueryTooShort},
      {870, "dir a.mp3 h 1 2 3", E::Malformed},
      {870, "di\x01r a.mp3 h 1 2 3 4", E::Malformed},
      {870, kNotExact + " a.mp3 h 1 2 3 4", E::InvalidEncoding},
      // The directory is checked on its own, before it is joined to a name.
      {870, "d\x82 \xa0.mp3 h 1 2 3 4", E::InvalidEncoding},
      {870, "\"dir a.mp3 h 1 2 3 4", E::Malformed},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_share_request(msg(c.type, c.payload));
    ASSERT_FALSE(parsed.has_value()) << c.type << " " << c.payload;
    EXPECT_EQ(parsed.error(), c.expected) << c.type << " " << c.payload;
    const auto checked = parse_share_request_checked(msg(c.type, c.payload));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.expected);
  }
}

ShareEntry mp3(std::string raw, std::string path, std::uint64_t size, std::uint32_t bitrate,
               std::uint32_t frequency, std::uint32_t duration) {
  return ShareEntry{std::move(raw), std::move(path), Mp3Metadata{bitrate, frequency, duration},
                    size};
}

TEST(ShareRequestTest, SharesOneFile) {
  struct Case {
    std::string payload;
    ShareEntry expected;
  };
  const std::vector<Case> cases = {
      {"a.mp3 h 100 128 44100 60", mp3("a.mp3", "a.mp3", 100, 128, 44100, 60)},
      // Fields after the sixth are ignored; runs of spaces separate.
      {"  a.mp3   h 1 2 3 4 extra  ", mp3("a.mp3", "a.mp3", 1, 2, 3, 4)},
      {"\"my song.mp3\" h 9223372036854775807 2147483647 0 0",
       mp3("my song.mp3", "my song.mp3", 9223372036854775807ULL, 2147483647, 0, 0)},
      // Leading zeros are accepted.
      {"x h 1 007 2 3", mp3("x", "x", 1, 7, 2, 3)},
      {kA + ".mp3 h 1 2 3 4", mp3(kA + ".mp3", "\xe3\x81\x82.mp3", 1, 2, 3, 4)},
      // The hash field is not examined.
      {"x \"any hash\" 1 2 3 4", mp3("x", "x", 1, 2, 3, 4)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_share_request(msg(100, c.payload));
    ASSERT_TRUE(parsed.has_value()) << c.payload;
    const auto* share = std::get_if<Share>(&parsed->request);
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->entry, c.expected) << c.payload;
    EXPECT_EQ(parsed->rejections, BatchRejections{});
  }
}

TEST(ShareRequestTest, GenericShareMediaClass) {
  struct Case {
    std::string media_type;
    MediaClass expected;
  };
  const std::vector<Case> cases = {
      {"Audio/MP3", MediaClass::Audio},     {"application/x-cd", MediaClass::Cd},
      {"text/image", MediaClass::Image},    {"VIDEO", MediaClass::Video},
      {"plaintext", MediaClass::Text},      {"app", MediaClass::App},
      {"video/audio", MediaClass::Video},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_share_request(msg(10300, "\"f 1.avi\" 42 h " + c.media_type + " x"));
    ASSERT_TRUE(parsed.has_value()) << c.media_type;
    const auto* share = std::get_if<ShareGeneric>(&parsed->request);
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->entry.raw_path, "f 1.avi");
    EXPECT_EQ(share->entry.size, 42u);
    EXPECT_EQ(share->entry.metadata, ShareMetadata{MediaMetadata{c.expected}}) << c.media_type;
  }
}

TEST(ShareRequestTest, UnshareBrowseAndUnshareAll) {
  auto unshare = parse_share_request(msg(102, "\"" + kA + " b.mp3\""));
  ASSERT_TRUE(unshare.has_value());
  const auto& u = std::get<Unshare>(unshare->request);
  EXPECT_EQ(u.raw_path, kA + " b.mp3");
  EXPECT_EQ(u.path, "\xe3\x81\x82 b.mp3");

  auto browse = parse_share_request(msg(211, " alice "));
  ASSERT_TRUE(browse.has_value());
  EXPECT_EQ(std::get<Browse>(browse->request).user, "alice");

  // Type 110 never looks at its payload.
  for (const std::string& payload : {std::string(), std::string("\xff\x01 \""), kNotExact}) {
    const auto all = parse_share_request_checked(msg(110, payload));
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(std::holds_alternative<UnshareAll>(*all));
  }
}

TEST(ShareRequestTest, SearchIsWrapped) {
  const auto parsed = parse_share_request_checked(msg(200, "filename contains \"a b\""));
  ASSERT_TRUE(parsed.has_value());
  const auto& search = std::get<Search>(*parsed);
  ASSERT_EQ(search.clauses.size(), 1u);
  EXPECT_EQ(search.clauses[0].kind, SearchClauseKind::FilenameContains);
  EXPECT_EQ(search.clauses[0].text, "a b");
}

TEST(ShareRequestTest, DirectoryBatch) {
  struct Case {
    std::string payload;
    std::vector<std::string> raw_paths;
    BatchRejections rejections;
  };
  const std::string g1 = " a.mp3 h 1 2 3 4";
  const std::string g2 = " b.mp3 h 5 6 7 8";
  const std::string g3 = " c.mp3 h 9 10 11 12";
  const std::vector<Case> cases = {
      // The directory is joined to the file name as it is.
      {"share" + g1, {"sharea.mp3"}, {}},
      // Fields after the last complete group are ignored and not counted.
      {"d/" + g1 + g2 + g3 + " x y", {"d/a.mp3", "d/b.mp3", "d/c.mp3"}, {}},
      {"d/" + g1 + " b.mp3 h 5 99999999999 7 8" + g3, {"d/a.mp3", "d/c.mp3"}, {0, 1, 0}},
      {"d/" + g1 + " b\t.mp3 h 5 6 7 8" + g3, {"d/a.mp3", "d/c.mp3"}, {0, 0, 1}},
      {"d/" + g1 + " " + kNotExact + " h 5 6 7 8", {"d/a.mp3"}, {1, 0, 0}},
      // A faulty tail after complete groups counts once more as malformed.
      {"d/" + g1 + g2 + g3 + " \"open", {"d/a.mp3", "d/b.mp3", "d/c.mp3"}, {0, 0, 1}},
      {"d/" + g1 + " a\"b h 1 2 3 4", {"d/a.mp3"}, {0, 0, 1}},
      {"\"my dir/\"" + g1, {"my dir/a.mp3"}, {}},
      {"d/ x h 1 -2 3 4", {}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_share_request(msg(870, c.payload));
    ASSERT_TRUE(parsed.has_value()) << c.payload;
    const auto& batch = std::get<ShareBatch>(parsed->request);
    std::vector<std::string> raw_paths;
    for (const auto& e : batch.entries) raw_paths.push_back(e.raw_path);
    EXPECT_EQ(raw_paths, c.raw_paths) << c.payload;
    EXPECT_EQ(parsed->rejections, c.rejections) << c.payload;
  }
  const auto first = parse_share_request(msg(870, "d/" + g2));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<ShareBatch>(first->request).entries.at(0),
            mp3("d/b.mp3", "d/b.mp3", 5, 6, 7, 8));
}

TEST(ShareFieldsTest, SplitKeepsFieldsBeforeAFault) {
  struct Case {
    std::string bytes;
    std::vector<std::string> fields;
    ShareFieldStatus status;
  };
  using S = ShareFieldStatus;
  const std::vector<Case> cases = {
      {"", {}, S::Complete},
      {"   ", {}, S::Complete},
      {" a  b ", {"a", "b"}, S::Complete},
      {"\"a b\" c", {"a b", "c"}, S::Complete},
      {"a \"b\"c", {"a"}, S::Malformed},
      {"a \"\" c", {"a"}, S::Malformed},
      {"a \"", {"a"}, S::Malformed},
      {"a b\"c d", {"a"}, S::Malformed},
      {"a \"b c", {"a"}, S::Malformed},
  };
  for (const auto& c : cases) {
    const auto split = split_share_fields(c.bytes);
    std::vector<std::string> fields(split.fields.begin(), split.fields.end());
    EXPECT_EQ(fields, c.fields) << c.bytes;
    EXPECT_EQ(split.status, c.status) << c.bytes;
  }
}

TEST(ShareFieldsTest, DecimalAndExactCp932) {
  EXPECT_EQ(parse_decimal_field("0"), 0u);
  EXPECT_EQ(parse_decimal_field("18446744073709551615"), 18446744073709551615ULL);
  for (const std::string_view bad : {"", "18446744073709551616", "-1", " 1", "1 ", "0x1"}) {
    EXPECT_EQ(parse_decimal_field(bad), std::unexpected(ShareRequestError::InvalidNumber)) << bad;
  }
  EXPECT_EQ(decode_cp932_exact(kA), "\xe3\x81\x82");
  EXPECT_EQ(decode_cp932_exact("\\"), "\\");
  for (const std::string& bad : {kNotExact, std::string("\xf0\x40"), std::string("\x82")}) {
    EXPECT_EQ(decode_cp932_exact(bad), std::unexpected(ShareRequestError::InvalidEncoding));
  }
}

}  // namespace
}  // namespace brellix::protocol
