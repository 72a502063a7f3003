#include "links/supervision/link_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <vector>

#include "links/codec/link_container.h"
#include "links/codec/link_frames.h"
#include "runtime/oneshot.h"
#include "runtime/timer.h"

namespace brellix::links {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kMaxLinkFramePayload = 65535;
}  // namespace

// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<bool> write_link_bytes(listener::Socket& socket, std::string bytes) {
  boost::system::error_code error;
  auto writing = asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
  auto written = co_await std::move(writing);
  co_return !error && written == bytes.size();
}

std::string link_frame_bytes(std::uint16_t type, std::string_view payload, bool big_endian) {
  std::string bytes;
  bytes.reserve(payload.size() + 4);
  const auto size = static_cast<std::uint16_t>(payload.size());
  if (big_endian) {
    bytes.push_back(static_cast<char>(size >> 8));
    bytes.push_back(static_cast<char>(size & 0xff));
    bytes.push_back(static_cast<char>(type >> 8));
    bytes.push_back(static_cast<char>(type & 0xff));
  } else {
    bytes.push_back(static_cast<char>(size & 0xff));
    bytes.push_back(static_cast<char>(size >> 8));
    bytes.push_back(static_cast<char>(type & 0xff));
    bytes.push_back(static_cast<char>(type >> 8));
  }
  bytes.append(payload);
  return bytes;
}


// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<void> run_link_writer(listener::Socket& socket, LinkOutboundReceiver queue, std::uint64_t generation,
                                         bool big_endian, runtime::Clock* clock, LinkCompression compression) {
  for (;;) {
    auto receiving = queue.receive();
    auto item = co_await std::move(receiving);
    if (!item) co_return;
    std::string buffer;
    // Frames waiting for their 8016 container (compressed links only).
    std::string batch;
    std::vector<std::shared_ptr<runtime::OneshotSender<std::uint8_t>>> replies;
    bool ended = false;
    auto pack = [&] {
      if (batch.empty()) return true;
      auto container = compress_link_frames(batch, compression.max_payload);
      if (!container) return false;
      buffer.append(container->view());
      batch.clear();
      return true;
    };
    auto take = [&](features::LinkOutboundMessage& message) {
      if (message.generation != generation || clock->now() - message.queued_at > kLinkWriterStall) {
        ended = true;
        return;
      }
      // A payload longer than a header's length word can say is never
      // written with a wrong length: the link ends instead.
      auto encoded = encode_link_frame(protocol::Message{message.message_type, message.frame}, kMaxLinkFramePayload,
                                       big_endian);
      if (!encoded) {
        ended = true;
        return;
      }
      std::string frame(encoded->view());
      if (!compression.enabled) {
        buffer += frame;
      } else if (frame.size() > kMaxContainerInput) {
        ended = true;  // no container can carry it
        return;
      } else if (message.reply) {
        // A request travels in a container of its own, after what came before.
        if (!pack()) ended = true;
        batch = std::move(frame);
        if (!ended && !pack()) ended = true;
      } else {
        if (batch.size() + frame.size() > kMaxContainerInput && !pack()) ended = true;
        batch += frame;
      }
      if (message.reply) replies.push_back(std::move(message.reply));
    };
    take(*item);
    while (!ended && buffer.size() + batch.size() < kWriteBatch) {
      auto more = queue.try_receive();
      if (!more) break;
      take(*more);
    }
    if (ended || !pack()) co_return;
    auto writing = runtime::with_timeout(*clock, kLinkWriterStall, write_link_bytes(socket, std::move(buffer)));
    auto written = co_await std::move(writing);
    const bool ok = written && *written;
    for (auto& reply : replies) (void)reply->send(ok ? 0 : 3);
    if (!ok) co_return;
  }
}


}  // namespace brellix::links
