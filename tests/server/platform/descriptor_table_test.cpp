#include "platform/descriptor_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace brellix::platform {
namespace {

std::size_t soft_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The table is grown to the slots asked for, no descriptor is left behind
// (the next one opened gets the number it would have had), and a descriptor
// numbered near the top of the reserved table then needs no growth.
TEST(DescriptorTableTest, ReservesSlotsWithoutLeavingADescriptorOpen) {
  const std::size_t wanted = std::min<std::size_t>(4096, soft_open_file_limit());
  ASSERT_GT(wanted, 256u) << "the soft limit on open files is too low for this test";
  const int before = open_null();
  ASSERT_GE(before, 0);
  ::close(before);

  const std::size_t reserved = reserve_descriptor_slots(wanted);
  EXPECT_GE(reserved, wanted);
  EXPECT_EQ(reserved, descriptor_table_slots());

  const int after = open_null();
  ASSERT_GE(after, 0);
  EXPECT_EQ(after, before) << "a descriptor of the reservation stayed open";
  const int high = ::fcntl(after, F_DUPFD_CLOEXEC, static_cast<int>(wanted - 1));
  ASSERT_EQ(high, static_cast<int>(wanted - 1));
  EXPECT_EQ(descriptor_table_slots(), reserved) << "the table grew again for a reserved slot";
  ::close(high);
  ::close(after);
}

// Asked for more than the soft limit allows, the reservation takes what the
// limit allows instead of failing outright (the limit is lowered in a child
// process, so that the other tests keep theirs).
TEST(DescriptorTableTest, StopsAtTheSoftLimit) {
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        limit.rlim_cur = 512;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
        const std::size_t reserved = reserve_descriptor_slots(1 << 16);
        std::_Exit(reserved >= 512 && reserved == descriptor_table_slots() && open_null() >= 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The soft limit goes up to the hard one, and once there it stays.
TEST(DescriptorTableTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
  rlimit lowered{256, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto raised = raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised.before, 256u);
  EXPECT_EQ(raised.limit, saved.rlim_max);
  EXPECT_FALSE(raised.error);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  const auto again = raise_open_file_limit();
  EXPECT_EQ(again.before, saved.rlim_max);
  EXPECT_EQ(again.limit, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace brellix::platform
