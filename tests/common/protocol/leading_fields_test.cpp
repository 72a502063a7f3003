#include "protocol/leading_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brellix::protocol {
namespace {

TEST(TextBeforeField, CutsAtTheSeparatorOfTheField) {
  struct Case {
    std::string_view payload;
    std::size_t index;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"a b c", 2, "a b"},
      {"a b c", 3, "a b c"},            // the number of fields: the whole payload
      {"a b c", 0, std::nullopt},       // the first field has nothing before it
      {"a b c", 4, std::nullopt},       // past the fields
      {"a \"b c\"", 1, "a"},            // a quoted field is cut before its quote
      {"a b \"c d\" e", 2, "a b"},
      {"a  b c", 1, "a"},               // the second space belongs to the field
      {"\"a b\" c", 0, std::nullopt},   // quoted first field: nothing before the quote
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_before_field(c.payload, split_fields(c.payload), c.index), c.kept)
        << c.payload << " " << c.index;
  }
}

}  // namespace
}  // namespace brellix::protocol
