#include "protocol/share_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_codec.h"

namespace brellix::protocol {
namespace {

// The fingerprint of the statement texts as the share database stores it,
// computed apart from this code base over the same texts.
constexpr std::string_view kExpectedFingerprint =
    "2218e50020560fb54eb4f138d9e4216d6368527097554d0d697025a03d509b4d";

TEST(ShareSchemaCatalogue, FingerprintOfTheStatementTexts) {
  const ShareSchemaCatalogue& catalogue = get_share_schema_catalogue();
  EXPECT_EQ(support::hex_encode(catalogue.fingerprint), kExpectedFingerprint);
  EXPECT_EQ(catalogue.schema_version, 12u);
}

TEST(ShareSchemaCatalogue, ScriptShape) {
  const std::string& script = get_share_schema_catalogue().create_schema;
  std::size_t statements = 0;
  for (std::size_t at = script.find(';'); at != std::string::npos; at = script.find(';', at + 1)) {
    ++statements;
    // Each statement ends with a semicolon; the next follows after one space.
    if (at + 1 < script.size()) {
      EXPECT_EQ(script.substr(at + 1, 8), " CREATE ");
    }
  }
  EXPECT_EQ(statements, 8u);
  EXPECT_TRUE(script.ends_with(";"));
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_TRUE(std::string_view(kShareCountsStatement).starts_with("CREATE TABLE share_counts ("));
  EXPECT_EQ(std::string(get_share_schema_catalogue().create_schema).find("share_counts"),
            std::string::npos);
}

TEST(ShareSchemaCatalogue, BuiltOnceAndEveryTextCounts) {
  const ShareSchemaCatalogue& shared = get_share_schema_catalogue();
  EXPECT_EQ(&shared, &get_share_schema_catalogue());
  EXPECT_EQ(share_schema_catalogue().fingerprint, shared.fingerprint);

  std::string ShareSchemaCatalogue::*const texts[] = {
      &ShareSchemaCatalogue::create_schema,          &ShareSchemaCatalogue::insert_metadata,
      &ShareSchemaCatalogue::select_metadata,        &ShareSchemaCatalogue::insert_share,
      &ShareSchemaCatalogue::delete_share_by_sequence, &ShareSchemaCatalogue::delete_session_shares,
      &ShareSchemaCatalogue::search_select,          &ShareSchemaCatalogue::browse_select,
  };
  for (auto text : texts) {
    ShareSchemaCatalogue changed = shared;
    (changed.*text).back() ^= 0x20;
    EXPECT_NE(share_schema_fingerprint(changed), shared.fingerprint);
  }
  // Moving a byte from one text to the next changes the stream through the
  // length prefixes even though the concatenated bytes stay the same.
  ShareSchemaCatalogue shifted = shared;
  shifted.insert_metadata.push_back(shifted.select_metadata.front());
  shifted.select_metadata.erase(0, 1);
  EXPECT_NE(share_schema_fingerprint(shifted), shared.fingerprint);
}

}  // namespace
}  // namespace brellix::protocol
