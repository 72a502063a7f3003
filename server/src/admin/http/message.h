// The administration service's HTTP request and response as its handlers see
// them: method, target, headers, the whole body, the connection facts the
// listener attached and the typed extensions that layers insert for the
// handlers further in. Beast stays inside the serve loop; a handler is a
// coroutine from a request to a response.
// A request belongs to the one task that serves it; nothing here is shared.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/select.h"

namespace brellix::admin::http {

// Header fields in arrival order; names compared without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right);
// Every byte visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_header_text(std::string_view text);

// The connection facts of an administration connection: the peer's socket
// address (when known) and whether a TLS handshake completed.
struct AdminPeerAddress {
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  bool secure = false;
};

// Typed values that a layer hands to the layers and handlers inside it.
class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  const T* get() const {
    auto found = values_.find(std::type_index(typeid(T)));
    return found == values_.end() ? nullptr : static_cast<const T*>(found->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The body of a request to a streamed route, read as it arrives: each
// `read` yields the next piece (never empty), none once the body is
// complete, or false in the error slot when it cannot be read (the client
// left, a malformed chunk, the time ran out). Used from the handler's task
// only, one call at a time, and only until the handler answers.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual runtime::Awaitable<std::expected<std::optional<std::string>, bool>> read() = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  unsigned version = 11;
  Headers headers;
  std::string body;
  // Streamed routes only: the body, unread; `body` stays empty.
  std::shared_ptr<BodySource> body_source;
  AdminPeerAddress connection;
  Extensions extensions;
  // The `{name}` segments of the matched route.
  std::unordered_map<std::string, std::string> params;

  // The target without its query; "/" when the target has no path. The
  // path of an absolute-form target is the part after its authority.
  std::string_view path() const;
};

// A path segment with its "%XX" escapes decoded ("+" stays), as a route's
// handler reads a `{name}` segment; none for a broken escape.
std::optional<std::string> decode_path_segment(std::string_view segment);

// The `{name}` segment of the matched route, decoded; none when the route
// has no such segment or its escapes are broken.
std::optional<std::string> decoded_param(const Request& request, std::string_view name);

// Whether a request target has one of the forms a server answers: the
// origin form ("/" then the path and query), the absolute form (a scheme,
// "://", an authority, then an origin-form path or nothing) or "*". The
// serve loop answers any other target 400 before a layer reads its path, so
// that every layer and the router read the same path, which begins with "/"
// (or is "*").
bool is_request_target_form(std::string_view target);

// The body of a long-lived answer (Server-Sent Events): each `next` yields
// the next bytes to send, or none when the stream has ended. Called from
// the connection's task only, one call at a time; a call may be cancelled
// when the connection ends.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual runtime::Awaitable<std::optional<std::string>> next() = 0;
};

// The largest message a WebSocket accepts from its peer: a longer one
// closes the connection with 1008 (policy) and this reason, and reads as the
// end of the connection. Only its first bytes past the limit are held.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;
inline constexpr std::string_view kWebSocketTooLargeReason = "invalid_request";

// A WebSocket connection as an upgrade handler sees it: text and binary
// messages both ways, pings and the closing handshake (pongs to the peer's
// pings are sent by themselves). Used from the connection's task only.
// Made by the server over the upgraded stream (`Socket`, defined beside the
// server, which keeps the WebSocket library out of this header); the stream
// lives in the server's connection task for the handler's whole run.
class WebSocket {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };
  struct Socket;
  explicit WebSocket(Socket& socket);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();
  // The next message; none once the connection is closed or broken.
  runtime::Awaitable<std::optional<Message>> read();
  runtime::Awaitable<bool> write(Message message);
  runtime::Awaitable<bool> ping(std::string payload);
  runtime::Awaitable<void> close(std::uint16_t code, std::string reason);
  // How many control frames (ping, pong, close) the peer sent so far: a
  // browser answers pings but may send nothing else.
  std::uint64_t control_frames_received() const { return control_frames_; }
  // Closes the connection at once, without a closing handshake; a pending
  // read or write completes with an error.
  void abort();

 private:
  Socket& socket_;
  std::uint64_t control_frames_ = 0;
};
using UpgradeHandler = std::function<runtime::Awaitable<void>(std::shared_ptr<WebSocket>)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the answer is sent in chunks from the stream instead of `body`,
  // and the connection closes after it.
  std::shared_ptr<BodyStream> stream;
  // When set on the answer to a WebSocket upgrade request, the connection is
  // upgraded and handed to it; it ends when the handler returns.
  UpgradeHandler upgrade;
};

// The answer that upgrades a WebSocket request to `handler`.
Response websocket_response(UpgradeHandler handler);

// One Server-Sent Events frame: "event:", "id:" and "retry:" lines when
// given, one "data:" line per line of `data`, then a blank line. A comment
// frame (":" text) keeps a quiet connection alive.
struct SseEvent {
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry_ms;
  std::string data;
};
std::string format_sse_event(const SseEvent& event);
std::string format_sse_comment(std::string_view text);
// 200 with "text/event-stream", no caching, the stream as its body.
Response event_stream_response(std::shared_ptr<BodyStream> stream);

using Handler = std::function<runtime::Awaitable<Response>(Request)>;

// A response with a body and its content type.
Response text_response(unsigned status, std::string content_type, std::string body);

}  // namespace brellix::admin::http
