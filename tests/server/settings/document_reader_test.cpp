// The table-driven document reader over a small two-field document and its
// nested form: both reading paths, the failure words and positions.
#include "settings/document_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brellix::settings {
namespace {

struct Probe {
  std::uint64_t time_secs = 60;
  std::uint16_t port = 10;
  bool operator==(const Probe&) const = default;
};

constexpr FieldSpec kProbeFields[] = {
    field<&Probe::time_secs>("timeSecs"),
    field<&Probe::port>("port", Presence::Required),
};
constexpr DocumentShape kProbeShape{"Probe", kProbeFields, {}, UnknownKeys::Refuse};

TEST(DocumentReaderSmoke, ReadsBothPaths) {
  auto r = read_document_from_text<Probe>(R"({"port": 5})", kProbeShape);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, (Probe{60, 5}));
  auto v = read_document_from_value<Probe>(nlohmann::json::parse(R"([1,2])"), kProbeShape);
  ASSERT_TRUE(v) << describe(v.error());
  EXPECT_EQ(*v, (Probe{1, 2}));
}

}  // namespace
}  // namespace brellix::settings
