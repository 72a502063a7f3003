#include "tray/tray.h"
#include "testkit/wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace brellix::tray {
namespace {

// Keeps what the icon would show; answers confirmations as told.
class FakeArea final : public NotificationArea {
 public:
  std::uint32_t metric = 32;
  bool add_works = true;
  bool confirm_answer = false;
  std::mutex mutex;  // guards everything below
  std::optional<TrayPicture> picture;
  std::string tooltip;
  std::vector<Balloon> balloons;
  std::deque<TrayEvent> events;
  std::vector<std::string> confirmations;
  std::vector<std::string> opened;
  bool removed = false;

  std::uint32_t small_icon_metric() override { return metric; }
  bool add(const TrayPicture& shown, const std::string& text) override {
    std::lock_guard lock(mutex);
    if (!add_works) return false;
    picture = shown;
    tooltip = text;
    return true;
  }
  bool modify(const TrayPicture& shown, const std::string& text) override { return add(shown, text); }
  void show_balloon(const Balloon& balloon) override {
    std::lock_guard lock(mutex);
    balloons.push_back(balloon);
  }
  void remove() override {
    std::lock_guard lock(mutex);
    removed = true;
  }
  std::optional<TrayEvent> take_event() override {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    auto event = events.front();
    events.pop_front();
    return event;
  }
  bool confirm(const std::string& heading, const std::string& detail, const std::string& button) override {
    std::lock_guard lock(mutex);
    confirmations.push_back(heading + "|" + detail + "|" + button);
    return confirm_answer;
  }
  std::optional<std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return std::nullopt;
  }
};

struct World {
  std::uint64_t users = 0;
  std::optional<std::string> release;
  std::optional<std::string> halt;
  int shutdowns = 0;

  TrayContext context() {
    return TrayContext{[this] { return users; },
                       [this] { return users; },
                       [this] { return halt; },
                       [this] { return release; },
                       [] { return std::string("en"); },
                       [] { return std::string("http://127.0.0.1:38080/"); },
                       [this] { ++shutdowns; }};
  }
};

TEST(TrayIconTest, PictureAndTooltipFollowTheUsersAndBalloonsComeOncePerRelease) {
  World world;
  world.users = 2;
  world.release = "1.2.0";
  auto area = std::make_shared<FakeArea>();
  TrayIcon icon(world.context(), area);
  ASSERT_TRUE(icon.start());
  EXPECT_EQ(area->picture->side, 32u);
  EXPECT_EQ(area->tooltip, "Brellix — 2 connected\nNew release 1.2.0");
  icon.tick();
  EXPECT_TRUE(area->balloons.empty());  // known at start: no balloon

  world.users = 3;
  world.release = "1.3.0";
  icon.tick();
  EXPECT_EQ(area->tooltip, "Brellix — 3 connected\nNew release 1.3.0");
  ASSERT_EQ(area->balloons.size(), 1u);
  EXPECT_EQ(area->balloons[0].title, "A newer release is available");
  EXPECT_FALSE(area->balloons[0].warning);
  // Withdrawn and published again: no second balloon.
  world.release.reset();
  icon.tick();
  world.release = "1.3.0";
  icon.tick();
  EXPECT_EQ(area->balloons.size(), 1u);

  world.halt = "abuse";
  icon.tick();
  icon.tick();
  ASSERT_EQ(area->balloons.size(), 2u);
  EXPECT_TRUE(area->balloons[1].warning);
  EXPECT_NE(area->balloons[1].text.find("Update now"), std::string::npos);
  EXPECT_NE(area->balloons[1].text.find("Connection settings"), std::string::npos);
  world.halt.reset();
  icon.tick();
  world.halt = "abuse";
  icon.tick();
  EXPECT_EQ(area->balloons.size(), 3u);  // forgotten, then announced again

  icon.finish();
  EXPECT_TRUE(area->removed);
}

TEST(TrayIconTest, ExitAsksFirstAndOpeningGoesToTheAdminPage) {
  World world;
  world.users = 3;
  auto area = std::make_shared<FakeArea>();
  TrayIcon icon(world.context(), area);
  ASSERT_TRUE(icon.start());
  icon.handle(TrayEvent::Exit);
  EXPECT_EQ(world.shutdowns, 0);
  ASSERT_EQ(area->confirmations.size(), 1u);
  EXPECT_NE(area->confirmations[0].find("The 3 connected users will be disconnected."), std::string::npos);
  area->confirm_answer = true;
  icon.handle(TrayEvent::Exit);
  EXPECT_EQ(world.shutdowns, 1);
  icon.handle(TrayEvent::OpenAdmin);
  EXPECT_EQ(area->opened, std::vector<std::string>{"http://127.0.0.1:38080/"});
}

TEST(TrayIconTest, IconSizesAndCutTexts) {
  struct Case {
    std::uint32_t metric;
    std::uint32_t side;
  };
  for (const Case item : {Case{32, 32}, Case{0, 16}, Case{10, 16}, Case{96, 64}}) {
    World world;
    auto area = std::make_shared<FakeArea>();
    area->metric = item.metric;
    TrayIcon icon(world.context(), area);
    ASSERT_TRUE(icon.start());
    EXPECT_EQ(area->picture->side, item.side);
    EXPECT_EQ(area->picture->pixels.size(), std::size_t{item.side} * item.side);
  }
  EXPECT_EQ(cut_utf16_units(std::string(200, 'a'), 127).size(), 127u);
  // A character outside the basic plane takes two units.
  EXPECT_EQ(cut_utf16_units("ab\xF0\x9F\x98\x80", 3), "ab");
  EXPECT_EQ(cut_utf16_units("ab\xF0\x9F\x98\x80", 4), "ab\xF0\x9F\x98\x80");
  EXPECT_NE(render_tray_badge(0, true, 16).pixels, render_tray_badge(0, false, 16).pixels);
  EXPECT_NE(render_tray_badge(1, false, 16).pixels, render_tray_badge(0, false, 16).pixels);
}

TEST(TrayThreadTest, RunsOnItsThreadUntilStoppedOrFailsToShow) {
  World world;
  world.users = 1;
  auto area = std::make_shared<FakeArea>();
  {
    std::lock_guard lock(area->mutex);
    area->events.push_back(TrayEvent::OpenAdmin);
  }
  TrayHandle handle = spawn_tray_thread(world.context(), area, std::chrono::milliseconds(5));
  ASSERT_TRUE(handle.running());
  (void)brellix::testing::wait_until(
      [&] {
        std::lock_guard lock(area->mutex);
        return !area->opened.empty();
      },
      std::chrono::seconds(2));
  handle.stop();
  std::lock_guard lock(area->mutex);
  EXPECT_EQ(area->opened.size(), 1u);
  EXPECT_TRUE(area->removed);

  auto refusing = std::make_shared<FakeArea>();
  refusing->add_works = false;
  ::testing::internal::CaptureStderr();
  TrayHandle failed = spawn_tray_thread(world.context(), refusing, std::chrono::milliseconds(5));
  failed.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_TRAY_DEGRADED notify-add\n");
}

}  // namespace
}  // namespace brellix::tray
