#include "observability/channel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "observability/event_line.h"
#include "observability/writer_thread.h"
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

// One queued line; the writer names its file.
struct ChannelLine {
  std::string channel;
  LocalDateTime when;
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
    case ChannelLogEntryKind::Parted:
      line += ' ';
      line += entry.text;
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

namespace {

// What the producers and the writer thread share; the thread keeps it alive
// when a stop that ran out of time leaves it detached.
// Lock: `mutex` guards every member below it. The writer takes the whole
// pending batch under it and writes with it released.
struct ChannelLogShared {
  explicit ChannelLogShared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  enum class WriterState : std::uint8_t { Writing, Lingering, Asleep };

  std::mutex mutex;
  std::condition_variable wake;
  const std::size_t capacity;
  std::vector<ChannelLine> pending;
  bool accepting = true;
  WriterState state = WriterState::Writing;
};

// Writes one batch: consecutive lines of the same file go out in one write,
// so every file gets its lines whole and in the order they were queued.
class BatchWriter {
 public:
  explicit BatchWriter(std::filesystem::path dir) : files_(std::move(dir)) {}

  void write(const std::vector<ChannelLine>& batch) {
    for (const auto& item : batch) {
      const std::string& name = file_name(item);
      if (name != buffered_name_ || buffer_.size() >= detail::kGatherBytes) {
        flush();
        buffered_name_ = name;
      }
      buffer_ += item.line;
      buffer_.push_back('\n');
    }
    flush();
  }

 private:
  // The file name of the last channel and day, kept: a burst is nearly
  // always one channel's lines.
  const std::string& file_name(const ChannelLine& item) {
    if (item.channel != named_channel_ || item.when.year != named_day_.year || item.when.month != named_day_.month ||
        item.when.day != named_day_.day || named_file_.empty()) {
      named_channel_ = item.channel;
      named_day_ = item.when;
      named_file_ = channel_log_file_name(item.channel, item.when);
    }
    return named_file_;
  }

  void flush() {
    if (buffer_.empty()) return;
    const int fd = files_.get(buffered_name_);
    const bool ok = fd >= 0 && detail::write_all(fd, buffer_);
    if (!ok && !failing_) write_event_line("BRELLIX_CHANNEL_LOG_DEGRADED write-failed file={}", buffered_name_);
    failing_ = !ok;
    buffer_.clear();
  }

  OpenFiles files_;
  bool failing_ = false;
  std::string buffer_;
  std::string buffered_name_;
  std::string named_channel_;
  LocalDateTime named_day_;
  std::string named_file_;
};

// The writer lingers as the other writers do (detail::kLingerLooks pauses)
// before it sleeps until a producer wakes it. While lines keep coming the
// producers (which queue under the channel registry's lock) find it awake
// and wake nobody; a producer wakes a lingering writer only once half the
// queue is taken, so a burst is never left to fill the queue during a
// pause.

void run_writer(ChannelLogShared& shared, const std::filesystem::path& dir) {
  using WriterState = ChannelLogShared::WriterState;
  BatchWriter writer(dir);
  std::vector<ChannelLine> batch;
  int looks = 0;
  std::unique_lock lock(shared.mutex);
  while (true) {
    if (!shared.pending.empty()) {
      batch.swap(shared.pending);
      shared.state = WriterState::Writing;
      lock.unlock();
      writer.write(batch);
      batch.clear();
      looks = 0;
      lock.lock();
      continue;
    }
    if (!shared.accepting) break;
    if (looks < detail::kLingerLooks) {
      ++looks;
      shared.state = WriterState::Lingering;
      shared.wake.wait_for(lock, detail::kGatherPause);
    } else {
      shared.state = WriterState::Asleep;
      shared.wake.wait(lock, [&] { return !shared.pending.empty() || !shared.accepting; });
    }
  }
}

}  // namespace

struct ChannelLogWriter::Private {
  std::shared_ptr<ChannelLogShared> shared;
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
  impl->shared = std::make_shared<ChannelLogShared>(capacity);
  try {
    impl->thread = std::thread([shared = impl->shared, dir = logs_dir, done = impl->done] {
      runtime::set_current_thread_name("channel-log");
      run_writer(*shared, dir);
      done->set();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return std::make_shared<ChannelLogWriter>(std::move(impl));
}

ChannelLogWriter::ChannelLogWriter(std::unique_ptr<Private> impl) : impl_(std::move(impl)) {}

ChannelLogWriter::~ChannelLogWriter() { stop(std::chrono::seconds(5)); }

void ChannelLogWriter::enqueue(std::string_view channel, const LocalDateTime& when, std::string line) {
  using WriterState = ChannelLogShared::WriterState;
  auto& shared = *impl_->shared;
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.accepting && shared.pending.size() < shared.capacity) {
      shared.pending.push_back(ChannelLine{std::string(channel), when, std::move(line)});
      queued = true;
      if (shared.state == WriterState::Asleep ||
          (shared.state == WriterState::Lingering && shared.pending.size() * 2 >= shared.capacity)) {
        shared.state = WriterState::Writing;
        wake = true;
      }
    }
  }
  if (wake) shared.wake.notify_one();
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
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->accepting = false;
  }
  impl_->shared->wake.notify_one();
  return detail::finish_thread(impl_->thread, *impl_->done, limit);
}

void enqueue_channel_log_entry(const std::shared_ptr<ChannelLogWriter>& writer, std::string_view channel,
                               std::string_view speaker, const ChannelLogEntry& entry, const LocalDateTime& when) {
  if (!writer || !writer->enabled()) return;
  writer->enqueue(channel, when, format_channel_log_line(speaker, entry, when));
}

}  // namespace brellix::observability
