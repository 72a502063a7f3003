#include "settings/store/announcement_delivery.h"

#include <gtest/gtest.h>

#include "settings/store/snapshot_load.h"
#include "store_fixture.h"

namespace brellix::settings {
namespace {

class AnnouncementDeliveryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(load_or_bootstrap_settings_snapshot(database_, "server"));
    open_gate();
  }
  void open_gate() {
    exec("UPDATE app_settings SET json_value = json_set(json_value, '$.announcementEnabled', json('true'), "
         "'$.announcementBody', 'hello', '$.announcementRevision', 3) WHERE section = 'open_nap_runtime'");
  }
  std::vector<std::string> claim(const std::vector<AnnouncementSubject>& subjects, std::uint32_t max,
                                 std::uint16_t days, std::int64_t now, std::uint64_t revision = 3) {
    auto granted = claim_announcement_deliveries(database_, subjects, max, days, now, revision);
    EXPECT_TRUE(granted);
    return granted ? *granted : std::vector<std::string>{};
  }
  static AnnouncementSubject subject(std::uint8_t key, std::string name) { return {{key}, std::move(name)}; }
};

TEST_F(AnnouncementDeliveryTest, GateClosedGrantsNothing) {
  const std::string_view closers[] = {
      "UPDATE app_settings SET json_value = json_set(json_value, '$.announcementEnabled', json('false')) "
      "WHERE section = 'open_nap_runtime'",
      "UPDATE app_settings SET json_value = json_set(json_value, '$.announcementBody', '') "
      "WHERE section = 'open_nap_runtime'",
  };
  for (auto closer : closers) {
    exec(closer);
    EXPECT_TRUE(claim({subject(1, "a")}, 5, 1, 1000).empty());
    open_gate();
  }
  EXPECT_TRUE(claim({subject(1, "a")}, 5, 1, 1000, /*revision=*/2).empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM announcement_delivery"), 0);
  exec("UPDATE app_settings SET json_value = json_remove(json_value, '$.announcementRevision') "
       "WHERE section = 'open_nap_runtime'");
  EXPECT_EQ(claim({subject(1, "a")}, 5, 1, 1000, 1), (std::vector<std::string>{"a"}));
  auto overflow = claim_announcement_deliveries(database_, {}, 1, 1, 0, 9223372036854775808ULL);
  ASSERT_FALSE(overflow);
  EXPECT_TRUE(overflow.error().is(persistence::PersistenceErrorKind::InvalidSchema));
}

TEST_F(AnnouncementDeliveryTest, CountsAndIntervals) {
  EXPECT_TRUE(claim({}, 5, 1, 0).empty());
  EXPECT_EQ(claim({subject(1, "a"), subject(2, "b")}, 2, 1, 100000), (std::vector<std::string>{"a", "b"}));
  // Within the interval nobody gets it again; after it, until the maximum.
  EXPECT_TRUE(claim({subject(1, "a")}, 2, 1, 100000 + 86399).empty());
  EXPECT_EQ(claim({subject(1, "a")}, 2, 1, 100000 + 86400), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(claim({subject(1, "a")}, 2, 1, 900000).empty());
  // A time before the last delivery skips too.
  EXPECT_TRUE(claim({subject(2, "b")}, 9, 0, 50).empty());
  // Interval 0: every call, up to the maximum; the same key twice in one list.
  EXPECT_EQ(claim({subject(3, "c"), subject(3, "c2")}, 2, 0, 7), (std::vector<std::string>{"c", "c2"}));
  EXPECT_TRUE(claim({subject(3, "c")}, 2, 0, 7).empty());
  // Maximum 0: a recipient without a row is still granted once.
  EXPECT_EQ(claim({subject(4, "d"), subject(1, "a")}, 0, 0, 10000000), (std::vector<std::string>{"d"}));
  EXPECT_EQ(number("SELECT sent_count FROM announcement_delivery WHERE subject_key = x'01'"), 2);
}

}  // namespace
}  // namespace brellix::settings
