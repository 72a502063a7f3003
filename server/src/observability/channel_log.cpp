#include "observability/channel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <thread>
#include <utility>

#include "observability/event_line.h"
#include "observability/writer_thread.h"
#include "runtime/queue.h"
#include "runtime/thread_name.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::observability {
namespace {

constexpr std::size_t kMaxEncodedName = 200;
constexpr std::string_view kDiagnosticStem = "diagnostic";

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '#' || c == '-';
}

struct ChannelLine {
  std::string file_name;
  std::string line;
};

// Open files by name, the most recently used first.
class OpenFiles {
 public:
  explicit OpenFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~OpenFiles() {
    for (auto& [name, fd] : files_) ::close(fd);
  }

  int get(const std::string& name) {
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (it->first != name) continue;
      files_.splice(files_.begin(), files_, it);
      return it->second;
    }
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fd;
    files_.emplace_front(name, fd);
    if (files_.size() > ChannelLogWriter::kOpenFiles) {
      ::close(files_.back().second);
      files_.pop_back();
    }
    return fd;
  }

 private:
  std::filesystem::path dir_;
  std::list<std::pair<std::string, int>> files_;
};

}  // namespace

std::string channel_log_file_name(std::string_view channel, const LocalDateTime& when) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(channel.size());
  for (char ch : channel) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  // "diagnostic-YYYYMMDD.log" is the diagnostic log of the same folder: a
  // channel of that name (in any letter case, for file systems that ignore
  // it) has its first letter encoded so that it never writes into it.
  if (encoded.size() == kDiagnosticStem.size() &&
      std::equal(encoded.begin(), encoded.end(), kDiagnosticStem.begin(),
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
    const auto first = static_cast<unsigned char>(encoded[0]);
    encoded.replace(0, 1, std::string{'%', kHex[first >> 4], kHex[first & 0xF]});
  }
  if (encoded.size() > kMaxEncodedName) {
    std::size_t cut = kMaxEncodedName;
    // Never split a %XX triple.
    if (encoded[cut - 1] == '%') cut -= 1;
    else if (cut >= 2 && encoded[cut - 2] == '%') cut -= 2;
    const auto digest = support::sha256(channel);
    encoded.resize(cut);
    encoded.push_back('~');
    encoded.append(support::hex_encode(std::span<const std::uint8_t>(digest.data(), 8)));
  }
  return fmt::format("{}-{:04}{:02}{:02}.log", encoded, when.year, when.month, when.day);
}

std::string format_channel_log_line(std::string_view speaker, const ChannelLogEntry& entry, const LocalDateTime& when) {
  std::string line = fmt::format("[{:02}:{:02}:{:02}]", when.hour, when.minute, when.second);
  switch (entry.kind) {
    case ChannelLogEntryKind::Joined:
      line += fmt::format(" {} joined", speaker);
      break;
    case ChannelLogEntryKind::Parted:
      line += fmt::format(" {} left", speaker);
      break;
    case ChannelLogEntryKind::Message: {
      line += "   ";
      line += speaker;
      line += " : ";
      for (char c : entry.text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
      break;
    }
  }
  return line;
}

struct ChannelLogWriter::Private {
  std::mutex mutex;  // guards `sender`
  std::optional<runtime::BoundedSender<ChannelLine>> sender;
  std::thread thread;
  std::shared_ptr<detail::DoneFlag> done = std::make_shared<detail::DoneFlag>();
  ~Private() {
    if (thread.joinable()) thread.join();
  }
};

std::optional<std::shared_ptr<ChannelLogWriter>> ChannelLogWriter::start(const std::filesystem::path& logs_dir,
                                                                         std::size_t capacity) {
  std::error_code error;
  std::filesystem::create_directories(logs_dir, error);
  if (error) return std::nullopt;
  auto impl = std::make_unique<Private>();
  auto [sender, receiver] = runtime::make_bounded_queue<ChannelLine>(capacity);
  try {
    impl->thread = std::thread([receiver = std::move(receiver), dir = logs_dir, done = impl->done]() mutable {
      runtime::set_current_thread_name("channel-log");
      {
        OpenFiles files(dir);
        bool failing = false;
        while (true) {
          auto item = receiver.blocking_receive();
          if (!item) break;
          item->line.push_back('\n');
          const int fd = files.get(item->file_name);
          const bool ok = fd >= 0 && detail::write_all(fd, item->line);
          if (!ok && !failing) write_event_line("BRELLIX_CHANNEL_LOG_DEGRADED write-failed file={}", item->file_name);
          failing = !ok;
        }
      }
      done->set();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  impl->sender.emplace(std::move(sender));
  return std::make_shared<ChannelLogWriter>(std::move(impl));
}

ChannelLogWriter::ChannelLogWriter(std::unique_ptr<Private> impl) : impl_(std::move(impl)) {}

ChannelLogWriter::~ChannelLogWriter() { stop(std::chrono::seconds(5)); }

void ChannelLogWriter::enqueue(std::string_view channel, const LocalDateTime& when, std::string line) {
  bool queued = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->sender) queued = impl_->sender->try_send(ChannelLine{channel_log_file_name(channel, when), std::move(line)}).has_value();
  }
  if (queued) {
    consecutive_drops_.store(0);
    return;
  }
  const std::uint64_t before = consecutive_drops_.fetch_add(1);
  if (before == 0 || (before & (before - 1)) == 0) {
    write_event_line("BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive={}", before + 1);
  }
}

bool ChannelLogWriter::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->sender.reset();
  }
  return detail::finish_thread(impl_->thread, *impl_->done, limit);
}

void enqueue_channel_log_entry(const std::shared_ptr<ChannelLogWriter>& writer, std::string_view channel,
                               std::string_view speaker, const ChannelLogEntry& entry, const LocalDateTime& when,
                               std::string_view /*locale*/) {
  if (!writer || !writer->enabled()) return;
  writer->enqueue(channel, when, format_channel_log_line(speaker, entry, when));
}

}  // namespace brellix::observability
