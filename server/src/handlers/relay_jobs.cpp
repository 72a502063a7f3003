#include "handlers/relay_jobs.h"

#include <optional>
#include <utility>

#include "encoding/cp932.h"
#include "support/unicode.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::handlers {
namespace {

// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> send_job(LinkJobSender& links, RelayJob job) {
  if (job.relay_flag == kRelayFlagNotSent) co_return RelayOutcome{};
  auto sending = links.broadcast_link_job(std::move(job));
  co_return co_await std::move(sending);
}

std::optional<std::string> decode_payload(std::string_view bytes, bool raw_text) {
  if (raw_text) {
    if (!support::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  auto decoded = encoding::decode_cp932(bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_text_pair(LinkJobSender& links, std::string first, std::string second) {
  std::string joined = std::move(first);
  joined += ' ';
  joined += second;
  auto sending = send_job(links, RelayJob{std::string(), std::move(joined), 8028, kRelayFlagServer});
  co_return co_await std::move(sending);
}

// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_privileged_command(LinkJobSender& links, std::uint16_t message_type,
                                                          std::string actor, protocol::SharedBytes payload,
                                                          bool raw_text, std::uint8_t relay_flag) {
  auto text = decode_payload(payload.view(), raw_text);
  std::optional<RelayOutcome> outcome;
  if (!text) {
    outcome.emplace(std::unexpect, effects::LinkBroadcastError::EncodingUnavailable);
  } else {
    auto sending = send_job(links, RelayJob{std::move(actor), std::move(*text), message_type, relay_flag});
    outcome.emplace(co_await std::move(sending));
  }
  co_return std::move(*outcome);
}

// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_ban_text(LinkJobSender& links, std::string text) {
  auto sending = send_job(links, RelayJob{std::move(text), std::string(), 8014, kRelayFlagServer});
  co_return co_await std::move(sending);
}

// kept alive by: the relaying handler, which owns the sender and awaits this call
runtime::Awaitable<RelayOutcome> relay_user_port_or_speed(LinkJobSender& links, std::string first,
                                                          std::string second, bool speed, std::uint8_t relay_flag) {
  auto sending = send_job(links, RelayJob{std::move(first), std::move(second), static_cast<std::uint16_t>(speed ? 625 : 613),
                                          relay_flag});
  co_return co_await std::move(sending);
}

void send_batch_to_links(LinkBatch batch, runtime::Clock& clock) {
  for (auto& target : batch.targets) {
    for (const auto& frame : batch.frames) {
      // A closed queue drops the message; the next frame is tried all the same.
      (void)target.queue.send(LinkOutboundMessage{frame.frame, frame.message_type, target.generation, clock.now()});
    }
    auto released = std::move(target.queue);
  }
}

}  // namespace brellix::handlers
