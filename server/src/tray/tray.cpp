#include "tray/tray.h"

#include <cstdio>
#include <string_view>
#include <system_error>

#include "runtime/thread_name.h"
#include "texts/ui_locale.h"

namespace brellix::tray {
namespace {

using texts::UiTextKey;

void write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

class HeadlessArea final : public NotificationArea {
 public:
  std::uint32_t small_icon_metric() override { return 16; }
  bool add(const TrayPicture&, const std::string&) override { return true; }
  bool modify(const TrayPicture&, const std::string&) override { return true; }
  void show_balloon(const Balloon&) override {}
  void remove() override {}
  std::optional<TrayEvent> take_event() override { return std::nullopt; }
  bool confirm(const std::string&, const std::string&, const std::string&) override { return false; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

std::uint32_t icon_side(std::uint32_t metric) {
  if (metric < 17) return 16;
  if (metric > 64) return 64;
  return metric;
}

}  // namespace

std::shared_ptr<NotificationArea> make_headless_notification_area() { return std::make_shared<HeadlessArea>(); }

std::string cut_utf16_units(const std::string& text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cost = length == 4 ? 2 : 1;
    if (used + cost > units || i + length > text.size()) break;
    used += cost;
    i += length;
  }
  return text.substr(0, i);
}

TrayPicture render_tray_badge(std::uint64_t count, bool release, std::uint32_t side) {
  TrayPicture picture;
  picture.side = side;
  picture.pixels.assign(static_cast<std::size_t>(side) * side, 0x00000000);
  const std::uint32_t disc = count > 0 ? 0xFF2E9E4Fu : 0xFF6B7A72u;
  const double centre = (side - 1) / 2.0;
  const double radius = side / 2.0 - 0.5;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double dx = x - centre;
      const double dy = y - centre;
      if (dx * dx + dy * dy <= radius * radius) picture.pixels[y * side + x] = disc;
    }
  }
  if (release) {
    const std::uint32_t mark = side / 3;
    for (std::uint32_t y = 0; y < mark; ++y) {
      for (std::uint32_t x = side - mark; x < side; ++x) picture.pixels[y * side + x] = 0xFFE0452Cu;
    }
  }
  return picture;
}

std::string tray_tooltip_text(const std::string& language, std::uint64_t count,
                              const std::optional<std::string>& version) {
  const std::string count_text = std::to_string(count);
  std::string tooltip = texts::render_ui_text(language, UiTextKey::TrayTooltip, {{"count", count_text}});
  if (version) {
    tooltip += "\n" + texts::render_ui_text(language, UiTextKey::TrayTooltipRelease, {{"version", *version}});
  }
  return cut_utf16_units(tooltip, 127);
}

bool TrayIcon::start() {
  language_ = context_.interface_language();
  last_count_ = context_.badge_count();
  last_release_ = context_.release();
  side_ = icon_side(host_->small_icon_metric());
  const TrayPicture picture = render_tray_badge(last_count_, last_release_.has_value(), side_);
  if (!host_->add(picture, tray_tooltip_text(language_, last_count_, last_release_))) {
    write_line("BRELLIX_TRAY_DEGRADED notify-add");
    return false;
  }
  shown_ = true;
  // A release known at start shows in the picture but raises no balloon.
  announced_release_ = last_release_;
  return true;
}

void TrayIcon::tick() {
  const std::uint64_t count = context_.badge_count();
  const std::optional<std::string> release = context_.release();
  if (count != last_count_ || release != last_release_) {
    last_count_ = count;
    last_release_ = release;
    language_ = context_.interface_language();
    (void)host_->modify(render_tray_badge(count, release.has_value(), side_),
                        tray_tooltip_text(language_, count, release));
  }
  if (release && release != announced_release_) {
    host_->show_balloon(Balloon{
        cut_utf16_units(texts::render_ui_text(language_, UiTextKey::TrayUpdateTitle, {}), 63),
        cut_utf16_units(texts::render_ui_text(language_, UiTextKey::TrayUpdateBody, {{"version", *release}}), 255),
        false});
    announced_release_ = release;
  }
  const std::optional<std::string> halt = context_.halt_reason();
  if (!halt) {
    announced_halt_.reset();
  } else if (halt != announced_halt_) {
    language_ = context_.interface_language();
    const std::string section = texts::render_ui_text(language_, UiTextKey::SettingsSectionConnection, {});
    std::string text;
    if (*halt == "abuse") {
      const std::string button = texts::render_ui_text(language_, UiTextKey::SettingsPellarLinkUpdateNow, {});
      text = texts::render_ui_text(language_, UiTextKey::TrayPellarHaltAbuse, {{"section", section}, {"button", button}});
    } else if (*halt == "badauth") {
      text = texts::render_ui_text(language_, UiTextKey::TrayPellarHaltBadauth, {{"section", section}});
    } else {
      text = texts::render_ui_text(language_, UiTextKey::TrayPellarHaltNohost, {{"section", section}});
    }
    host_->show_balloon(Balloon{cut_utf16_units(texts::render_ui_text(language_, UiTextKey::TrayPellarHaltTitle, {}), 63),
                                cut_utf16_units(text, 255), true});
    announced_halt_ = halt;
  }
}

void TrayIcon::open_admin_page() {
  if (auto failure = host_->open_url(context_.admin_url())) write_line("BRELLIX_TRAY_DEGRADED open-admin error=" + *failure);
}

void TrayIcon::handle(TrayEvent event) {
  if (event == TrayEvent::OpenAdmin) {
    open_admin_page();
    return;
  }
  const std::string language = context_.interface_language();
  const std::string count = std::to_string(context_.exit_count());
  const bool confirmed = host_->confirm(texts::render_ui_text(language, UiTextKey::TrayExitHeading, {}),
                                        texts::render_ui_text(language, UiTextKey::TrayExitDetail, {{"count", count}}),
                                        texts::render_ui_text(language, UiTextKey::TrayExit, {}));
  if (confirmed) context_.request_shutdown();
}

void TrayIcon::finish() {
  if (shown_) host_->remove();
  shown_ = false;
}

void TrayHandle::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  thread_.join();
}

TrayHandle spawn_tray_thread(TrayContext context, std::shared_ptr<NotificationArea> host,
                             std::chrono::milliseconds period) {
  auto shared = std::make_shared<TrayHandle::Shared>();
  auto body = [shared, context = std::move(context), host = std::move(host), period]() mutable {
    runtime::set_current_thread_name("tray");
    TrayIcon icon(std::move(context), std::move(host));
    if (!icon.start()) return;
    std::unique_lock lock(shared->mutex);
    while (!shared->stop) {
      shared->changed.wait_for(lock, period, [&shared] { return shared->stop; });
      if (shared->stop) break;
      lock.unlock();
      icon.tick();
      // The icon's own events; the host queues them between ticks.
      while (auto event = icon.next_event()) icon.handle(*event);
      lock.lock();
    }
    lock.unlock();
    icon.finish();
  };
  try {
    return TrayHandle(shared, std::thread(std::move(body)));
  } catch (const std::system_error& error) {
    write_line(std::string("BRELLIX_TRAY_DEGRADED spawn error=") + error.what());
    return TrayHandle();
  }
}

}  // namespace brellix::tray
