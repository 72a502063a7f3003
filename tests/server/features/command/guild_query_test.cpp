#include "features/command/guild_query.h"

#include <gtest/gtest.h>

namespace brellix::features {
namespace {

std::string frame(std::uint16_t type, std::string_view payload) {
  return protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 65535)->to_string();
}

TEST(GuildRecords, SearchRecordsReadAndWriteBack) {
  const std::string text = "\"dir\\a b.mp3\" 0123 4000 128 44100 60 ann 16777226 3 extra words";
  auto record = parse_search_record(text);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->filename, "dir\\a b.mp3");
  EXPECT_EQ(record->attributes, "0123 4000 128 44100 60");
  EXPECT_EQ(record->nick, "ann");
  EXPECT_EQ(record->address, 16777226u);
  EXPECT_EQ(record->tail, "3 extra words");
  EXPECT_EQ(format_search_record(*record), text);

  for (std::string_view bad : {
           "\"a.mp3\" 1 2 3 4 5 ann 7 ",            // empty tail
           "\"a.mp3\" 1 2 3 4 ann 7 3",             // four attributes
           "a.mp3 1 2 3 4 5 ann 7 3",               // no quotes
           "\"a.mp3\"1 2 3 4 5 ann 7 3",            // no space after the name
           "\"a\x01.mp3\" 1 2 3 4 5 ann 7 3",       // control byte in the name
           "\"a.mp3\" 1 2 3 4 5 ann 07 3",          // leading zero
           "\"a.mp3\" 1 2 3 4 5 ann 4294967296 3",  // above 32 bits
       }) {
    EXPECT_FALSE(parse_search_record(bad).has_value()) << bad;
  }
}

TEST(GuildRecords, BrowseRecordsReadAndWriteBack) {
  const std::string text = "ann \"a b.mp3\" 0 4000 128 44100 60";
  auto record = parse_browse_record(text);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (BrowseRecord{"ann", "a b.mp3", "0 4000 128 44100 60"}));
  EXPECT_EQ(format_browse_record(*record), text);
  EXPECT_FALSE(parse_browse_record(text + " ").has_value());  // the fifth attribute ends the text
  EXPECT_FALSE(parse_browse_record("ann \"a.mp3\" 1 2 3 4").has_value());
  EXPECT_FALSE(parse_browse_record(" \"a.mp3\" 1 2 3 4 5").has_value());
}

TEST(GuildRecords, BrowseEndValues) {
  using End = std::optional<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(parse_browse_end("ann 16777226"), (End{{"ann", 16777226u}}));
  EXPECT_EQ(parse_browse_end("ann +7"), (End{{"ann", 7u}}));
  EXPECT_EQ(parse_browse_end("ann"), (End{{"ann", 0u}}));
  EXPECT_EQ(parse_browse_end("ann 4294967296"), (End{{"ann", 0u}}));
  EXPECT_EQ(parse_browse_end("ann -5"), (End{{"ann", 0u}}));
  EXPECT_EQ(parse_browse_end("ann +"), (End{{"ann", 0u}}));
  EXPECT_EQ(parse_browse_end("ann 12x"), (End{{"ann", 0u}}));
  EXPECT_EQ(parse_browse_end(""), End{});

  auto end = build_guild_browse_end("\xE3\x81\x82", 5, protocol::Encoding::Cp932);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message_type, 213);
  EXPECT_EQ(end->payload.to_string(), "\x82\xA0 5");
  EXPECT_FALSE(build_guild_browse_end("\xF0\x9F\x98\x80", 5, protocol::Encoding::Cp932).has_value());
}

TEST(GuildRecords, SearchResultFramesDecodeOnlyAsValid201s) {
  const std::string result = "\"a.mp3\" 0 4000 128 44100 60 ann 0 3";
  EXPECT_TRUE(decode_search_result(frame(201, result)).has_value());
  // The first frame counts; what follows it is ignored.
  EXPECT_TRUE(decode_search_result(frame(201, result) + frame(202, "")).has_value());
  EXPECT_FALSE(decode_search_result(frame(202, "")).has_value());
  EXPECT_FALSE(decode_search_result(frame(201, "\"\x82\xA0.mp3\" 0 4000 128 44100 60 ann 0 3")).has_value());
  EXPECT_FALSE(decode_search_result(frame(201, result).substr(0, 10)).has_value());

  EXPECT_FALSE(decode_single_frame(frame(201, std::string(101, 'x')), 100).has_value());
  EXPECT_TRUE(decode_single_frame(frame(201, std::string(100, 'x')), 100).has_value());
}

}  // namespace
}  // namespace brellix::features
