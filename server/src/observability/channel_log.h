// The channel log: one "<channel>-YYYYMMDD.log" file per channel and local
// day in the logs folder, written by the thread "brellix-channel-log" from a
// bounded queue. Channel operations hand it lines and never wait; a full
// queue drops the line and counts it. A channel name is outside input: the
// file name is built so that no channel name can leave the logs folder or
// name another file.
// Thread-safety: every member may be called from any thread. One lock (in
// the implementation) guards the pending lines and the writer's state; the
// drop counter is atomic. The writer is woken once per burst, not per line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::observability {

struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

enum class ChannelLogEntryKind : std::uint8_t { Joined = 0, Parted = 1, Message = 2 };

struct ChannelLogEntry {
  ChannelLogEntryKind kind = ChannelLogEntryKind::Message;
  // A message's text; for a join or a part the event text that the caller
  // rendered in the server's protocol language ("bob joined").
  std::string text;
};

// The channel name with every byte outside [A-Za-z0-9._#-] written as %XX,
// then "-YYYYMMDD.log". A name whose encoded form passes 200 bytes is cut
// there and given "~" and 16 hex digits of its SHA-256, so that long names
// stay distinct and within file-name limits. A channel named like the
// diagnostic log ("diagnostic", any case) has its first letter encoded.
std::string channel_log_file_name(std::string_view channel, const LocalDateTime& when);

// "[hh:mm:ss]   speaker : text" (CR and LF as spaces) for a message;
// "[hh:mm:ss] " and the entry's event text for a join or a part.
std::string format_channel_log_line(std::string_view speaker, const ChannelLogEntry& entry,
                                    const LocalDateTime& when);

class ChannelLogWriter {
 public:
  struct Private;
  static constexpr std::size_t kQueueCapacity = 1024;
  static constexpr std::size_t kOpenFiles = 32;

  // Starts the writer on the logs folder (created when missing); the error
  // is the system's text.
  static std::optional<std::shared_ptr<ChannelLogWriter>> start(const std::filesystem::path& logs_dir,
                                                                std::size_t capacity = kQueueCapacity);

  explicit ChannelLogWriter(std::unique_ptr<Private> impl);
  ~ChannelLogWriter();

  // The channel-log switch (on by default).
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  // Queues one line without waiting. A refusal drops the line, counts it and
  // writes "BRELLIX_CHANNEL_LOG_DEGRADED queue-full consecutive=<n>" when
  // the count before it was zero or a power of two.
  void enqueue(std::string_view channel, const LocalDateTime& when, std::string line);

  std::uint64_t consecutive_drops() const { return consecutive_drops_.load(); }

  // Refuses further lines and writes what is queued; true when done within
  // `limit`.
  bool stop(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Private> impl_;
  std::atomic<bool> enabled_{true};
  std::atomic<std::uint64_t> consecutive_drops_{0};
};

// Builds the line and queues it; nothing without a writer or while the
// switch is off. A join or a part carries its event text already rendered.
void enqueue_channel_log_entry(const std::shared_ptr<ChannelLogWriter>& writer, std::string_view channel,
                               std::string_view speaker, const ChannelLogEntry& entry, const LocalDateTime& when);

}  // namespace brellix::observability
