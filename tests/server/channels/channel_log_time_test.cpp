// The local date and time carried by channel-log lines: each thread converts
// a second once and keeps it, which must give what a fresh conversion gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "channels/channel_log_entry.h"

namespace brellix::channels {
namespace {

observability::LocalDateTime converted_afresh(std::time_t when) {
  std::tm parts{};
  ::localtime_r(&when, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

void expect_same(const observability::LocalDateTime& a, const observability::LocalDateTime& b, std::time_t when) {
  EXPECT_EQ(std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second),
            std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second))
      << "at " << when;
}

class LocalZone {
 public:
  explicit LocalZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Each run is converted on one thread in this order, so every second after
// the first is read right after the one before it was kept.
TEST(ChannelLogTime, EachSecondCarriesItsOwnLocalTimeAcrossBoundaries) {
  // Central European rules without the zone files: the spring change is
  // 2024-03-31 01:00:00Z (02:00 becomes 03:00), the autumn one
  // 2024-10-27 01:00:00Z (03:00 becomes 02:00).
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  constexpr std::time_t kSpring = 1711846800;
  constexpr std::time_t kAutumn = 1729990800;
  constexpr std::time_t kNewYear = 1735686000;  // 2025-01-01 00:00:00 local
  struct Case {
    std::time_t when;
    observability::LocalDateTime expected;
  };
  const Case cases[] = {
      {kSpring - 1, {2024, 3, 31, 1, 59, 59}},  {kSpring, {2024, 3, 31, 3, 0, 0}},
      {kSpring, {2024, 3, 31, 3, 0, 0}},        {kSpring + 1, {2024, 3, 31, 3, 0, 1}},
      {kAutumn - 1, {2024, 10, 27, 2, 59, 59}}, {kAutumn, {2024, 10, 27, 2, 0, 0}},
      {kNewYear - 1, {2024, 12, 31, 23, 59, 59}}, {kNewYear, {2025, 1, 1, 0, 0, 0}},
      {kSpring - 1, {2024, 3, 31, 1, 59, 59}},
  };
  for (const auto& c : cases) {
    expect_same(local_date_time_at(c.when), c.expected, c.when);
    expect_same(local_date_time_at(c.when), converted_afresh(c.when), c.when);
  }
}

TEST(ChannelLogTime, NowIsTheCurrentSecond) {
  for (int i = 0; i < 3; ++i) {
    const std::time_t before = std::time(nullptr);
    const auto now = local_date_time_now();
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;  // the second turned meanwhile
    expect_same(now, converted_afresh(before), before);
    return;
  }
  FAIL() << "the second turned during every try";
}

}  // namespace
}  // namespace brellix::channels
