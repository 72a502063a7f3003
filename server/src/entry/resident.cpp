#include "entry/resident.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "entry/serve.h"
#include "support/unicode.h"
#include "platform/data_root_lock.h"
#include "platform/system.h"
#include "runtime/thread_name.h"
#include "texts/ui_locale.h"

namespace brellix::entry {
namespace {

constexpr std::size_t kKeptLines = 20;
constexpr std::string_view kDialogTitle = "Brellix Server";

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// True when nobody watches this process's output: no controlling terminal
// and no terminal on the standard descriptors.
bool console_is_own() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::isatty(fd)) return false;
  }
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    ::close(tty);
    return false;
  }
  return true;
}

struct Capture {
  int console = -1;     // the standard error before the capture
  int write_end = -1;
  std::mutex mutex;     // guards lines
  std::deque<std::string> lines;
  std::thread reader;
};

void read_output(int read_end, Capture* capture) {
  runtime::set_current_thread_name("resident-output");
  std::string pending;
  char buffer[8192];
  auto keep = [capture](std::string_view raw) {
    std::string line = support::decode_utf8_lossy(raw);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(capture->mutex);
    if (capture->lines.size() == kKeptLines) capture->lines.pop_front();
    capture->lines.push_back(std::move(line));
  };
  for (;;) {
    const ssize_t got = ::read(read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      keep(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) keep(pending);
  ::close(read_end);
}

void show_message_dialog(int console, const std::string& text) {
  const std::string shown = std::string(kDialogTitle) + "\n" + text + "\n";
  std::size_t done = 0;
  while (done < shown.size()) {
    const ssize_t written = ::write(console, shown.data() + done, shown.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
}

std::unique_ptr<Capture> start_capture() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  auto capture = std::make_unique<Capture>();
  capture->console = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  capture->write_end = ends[1];
  try {
    capture->reader = std::thread(read_output, ends[0], capture.get());
  } catch (const std::system_error&) {
    ::close(ends[0]);
    ::close(ends[1]);
    if (capture->console >= 0) ::close(capture->console);
    return nullptr;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(ends[1], 1);
  ::dup2(ends[1], 2);
  return capture;
}

}  // namespace

std::string pick_failure_detail_line(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("{") && (it->find("\"stage\"") != std::string::npos ||
                                 it->find("\"errorId\"") != std::string::npos)) {
      return *it;
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!is_blank(*it)) return *it;
  }
  return {};
}

std::string abnormal_exit_text(const std::string& language, int code, const std::vector<std::string>& lines) {
  const std::string code_text = std::to_string(code);
  std::vector<std::string> parts{texts::render_ui_text(language, texts::UiTextKey::TrayAbnormalExit,
                                                       {{"code", code_text}})};
  const std::string detail = pick_failure_detail_line(lines);
  auto parsed = nlohmann::json::parse(detail, nullptr, false);
  std::optional<texts::UiTextKey> hint;
  if (!parsed.is_discarded() && parsed.is_object()) {
    const bool degraded = parsed.contains("state") && parsed["state"] == "degraded";
    if (!degraded && parsed.contains("stage") && parsed["stage"].is_string()) {
      const std::string stage = parsed["stage"];
      if (stage == "bind-admin" || stage == "serve-admin" || stage == "validate-admin-address") {
        hint = texts::UiTextKey::StartupCauseAdminBind;
      } else if (stage == "acquire-data-root-lock") {
        hint = texts::UiTextKey::StartupCauseLock;
      } else if (parsed.contains("path") && parsed.contains("recovery")) {
        hint = texts::UiTextKey::StartupCauseDataRoot;
      }
    }
  }
  if (hint) parts.push_back(texts::render_ui_text(language, *hint, {}));
  if (!detail.empty()) parts.push_back(detail);
  std::string text;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

int resident_start() {
  std::unique_ptr<Capture> capture;
  if (console_is_own()) capture = start_capture();
  if (auto folder = platform::executable_directory()) {
    // Wait for a copy that is just stopping; a copy that keeps the data root
    // is the running server.
    auto lock = platform::wait_for_data_root_lock(*folder);
    if (!lock && lock.error().kind == platform::DataRootLockErrorKind::AlreadyLocked) {
      std::fputs("BRELLIX_RESIDENT_ALREADY_RUNNING\n", stderr);
      std::fflush(stderr);
      if (capture) {
        show_message_dialog(capture->console,
                            texts::render_ui_text(texts::resolve_ui_locale(), texts::UiTextKey::TrayAlreadyRunning, {}));
        capture->reader.detach();
        capture.release();  // the capture stays until the process ends
      }
      return 0;
    }
  }
  const int code = serve_command(std::vector<std::string>{});
  if (!capture) return code;
  if (code == 0) {
    capture->reader.detach();
    capture.release();
    return code;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::close(null_fd);
  ::close(capture->write_end);
  capture->reader.join();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(capture->mutex);
    lines.assign(capture->lines.begin(), capture->lines.end());
  }
  show_message_dialog(capture->console, abnormal_exit_text(texts::resolve_ui_locale(), code, lines));
  return code;
}

}  // namespace brellix::entry
