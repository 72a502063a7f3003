// The notification-area icon of a running server: its picture and tooltip
// follow the number of connected users and a newer release, it raises one
// balloon per new release and per dynamic-DNS halt, opens the administration
// page and asks before it stops the server. Everything runs on the thread
// "brellix-tray" against a `NotificationArea` host; the Linux host shows
// nothing (a desktop without a notification area), tests use a fake one.
// Only the stop request crosses threads (TrayHandle).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brellix::tray {

// What the icon asks of the running server; each call may come from the
// tray thread at any time.
struct TrayContext {
  std::function<std::uint64_t()> badge_count;                // distinct users online
  std::function<std::uint64_t()> exit_count;                 // users other than the console
  std::function<std::optional<std::string>()> halt_reason;   // the dynamic-DNS link's
  std::function<std::optional<std::string>()> release;       // a newer release's version
  std::function<std::string()> interface_language;
  std::function<std::string()> admin_url;
  std::function<void()> request_shutdown;
};

// Square 32-bit pixels (0xAARRGGBB), rows from the top.
struct TrayPicture {
  std::uint32_t side = 16;
  std::vector<std::uint32_t> pixels;
};

struct Balloon {
  std::string title;  // at most 63 UTF-16 units
  std::string text;   // at most 255
  bool warning = false;
};

enum class TrayEvent : std::uint8_t { OpenAdmin, Exit };

class NotificationArea {
 public:
  virtual ~NotificationArea() = default;
  virtual std::uint32_t small_icon_metric() = 0;
  virtual bool add(const TrayPicture& picture, const std::string& tooltip) = 0;
  virtual bool modify(const TrayPicture& picture, const std::string& tooltip) = 0;
  virtual void show_balloon(const Balloon& balloon) = 0;
  virtual void remove() = 0;
  // A click or menu choice of the user, if one is waiting.
  virtual std::optional<TrayEvent> take_event() = 0;
  // Asks the user to confirm; false when dismissed or when nobody can answer.
  virtual bool confirm(const std::string& heading, const std::string& detail, const std::string& confirm_text) = 0;
  // Opens a URL in the browser; the error's text when it cannot.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
};

// The host of this platform: no notification area; nothing is shown, no
// event ever comes, and nothing is confirmed.
std::shared_ptr<NotificationArea> make_headless_notification_area();

// A simple picture of our own: a disc, brighter with users online, with a
// mark in the corner when a newer release is known.
TrayPicture render_tray_badge(std::uint64_t count, bool release, std::uint32_t side);

// The tooltip in the language, cut to 127 UTF-16 units.
std::string tray_tooltip_text(const std::string& language, std::uint64_t count,
                              const std::optional<std::string>& version);

// Cuts UTF-8 text after `units` UTF-16 code units.
std::string cut_utf16_units(const std::string& text, std::size_t units);

// The icon's state on its thread: start, one tick per second, the user's
// events, and removal.
class TrayIcon {
 public:
  TrayIcon(TrayContext context, std::shared_ptr<NotificationArea> host)
      : context_(std::move(context)), host_(std::move(host)) {}

  // False (with its BRELLIX_TRAY_DEGRADED line) when no icon could be shown.
  bool start();
  void tick();
  // The user's next click or menu choice, if any.
  std::optional<TrayEvent> next_event() { return host_->take_event(); }
  void handle(TrayEvent event);
  void finish();

 private:
  void open_admin_page();

  TrayContext context_;
  std::shared_ptr<NotificationArea> host_;
  std::uint32_t side_ = 16;
  std::uint64_t last_count_ = 0;
  std::optional<std::string> last_release_;
  std::optional<std::string> announced_release_;
  std::optional<std::string> announced_halt_;
  std::string language_ = "en";
  bool shown_ = false;
};

// The stop request of a running tray thread; `stop` waits for it to end.
class TrayHandle {
 public:
  struct Shared {
    std::mutex mutex;  // guards stop
    std::condition_variable changed;
    bool stop = false;
  };
  TrayHandle() = default;
  TrayHandle(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  TrayHandle(TrayHandle&&) noexcept = default;
  TrayHandle& operator=(TrayHandle&&) noexcept = default;
  ~TrayHandle() { stop(); }

  bool running() const { return thread_.joinable(); }
  void stop();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts "brellix-tray" running the icon with a tick every `period`; when
// the thread cannot start, writes "BRELLIX_TRAY_DEGRADED spawn error={}"
// and answers a handle that runs nothing.
TrayHandle spawn_tray_thread(TrayContext context, std::shared_ptr<NotificationArea> host,
                             std::chrono::milliseconds period = std::chrono::milliseconds(1000));

}  // namespace brellix::tray
