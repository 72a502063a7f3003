// GCC 12 under ThreadSanitizer reads the optional peer endpoint moved into a
// connection's coroutine frame as maybe uninitialized, at the endpoint's own
// header (hence before the includes); a false report.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "admin/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <exception>
#include <optional>
#include <vector>
#include <utility>

#include "admin/http/any_stream.h"
#include "runtime/task_set.h"

namespace brellix::admin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Response header_too_large_response() {
  Response response;
  response.status = 431;
  return response;
}

// The answer to a request target of no known form; the connection closes
// after it, its body unread.
Response bad_target_response() {
  return text_response(400, "text/plain; charset=utf-8", "Invalid request target");
}

Request to_request(const bhttp::request<bhttp::string_body>& head, const AdminPeerAddress& info) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.connection = info;
  return request;
}

// kept alive by: serve_stream, which owns the stream and awaits this call
runtime::Awaitable<bool> write_response(AnyStream& stream, Response response, unsigned version, bool head_only,
                                        bool keep_alive, std::chrono::milliseconds limit) {
  bhttp::response<bhttp::string_body> out(static_cast<bhttp::status>(response.status), version);
  for (const auto& [name, value] : response.headers.fields()) out.insert(name, value);
  const std::size_t length = response.body.size();
  if (!head_only) out.body() = std::move(response.body);
  const bool has_body = response.status >= 200 && response.status != 204 && response.status != 304;
  if (has_body) out.content_length(length);
  out.keep_alive(keep_alive);
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [error, written] = co_await bhttp::async_write(stream, out, kTuple);
  (void)written;
  co_return !error;
}

// A streamed answer: the head with chunked transfer, then each piece the
// body stream yields as one chunk, then the last chunk. Answers whether the
// whole answer was written.
// kept alive by: serve_stream, which owns the stream and awaits this call
runtime::Awaitable<bool> write_streamed(AnyStream& stream, Response response, unsigned version,
                                        std::chrono::milliseconds limit) {
  bhttp::response<bhttp::empty_body> head(static_cast<bhttp::status>(response.status), version);
  for (const auto& [name, value] : response.headers.fields()) head.insert(name, value);
  head.keep_alive(false);
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(limit);
  auto [head_error, head_bytes] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  (void)head_bytes;
  bool whole = !head_error;
  while (whole) {
    lowest.expires_never();
    auto pulling = response.stream->next();
    auto piece = co_await std::move(pulling);
    lowest.expires_after(limit);
    if (!piece) {
      auto [end_error, end_bytes] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
      (void)end_bytes;
      whole = !end_error;
      break;
    }
    if (piece->empty()) continue;
    auto [chunk_error, chunk_bytes] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)), kTuple);
    (void)chunk_bytes;
    whole = !chunk_error;
  }
  co_return whole;
}

// The body of a streamed route, read through the parser as the handler asks
// for it; lives inside serve_stream's frame while the handler runs, and
// refuses every read once closed.
class ParserBodySource final : public BodySource {
 public:
  // kept alive by: serve_stream, which owns all three and closes this before they go
  ParserBodySource(AnyStream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
                   std::chrono::milliseconds limit)
      : stream_(stream), buffer_(buffer), parser_(parser), limit_(limit) {}

  void close() { open_ = false; }

  runtime::Awaitable<std::expected<std::optional<std::string>, bool>> read() override {
    std::expected<std::optional<std::string>, bool> result{std::nullopt};
    bool more = true;
    while (more) {
      if (!open_) {
        result = std::unexpected(false);
        break;
      }
      if (parser_.is_done()) break;
      auto& body = parser_.get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      beast::get_lowest_layer(stream_).expires_after(limit_);
      // Some bytes, not a full buffer: a piece goes on as soon as it arrives.
      auto [error, bytes] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kTuple);
      (void)bytes;
      if (error == bhttp::error::need_buffer) error = {};
      if (error) {
        open_ = false;
        result = std::unexpected(false);
        break;
      }
      const std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) {
        result = std::optional<std::string>(std::string(chunk_.data(), got));
        more = false;
      }
    }
    co_return result;
  }

 private:
  AnyStream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  std::chrono::milliseconds limit_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  bool open_ = true;
};

}  // namespace

// The upgraded stream of one connection; lives inside serve_stream's frame
// for the handler's whole run.
struct WebSocket::Socket {
  websocket::stream<AnyStream&> stream;
};

WebSocket::WebSocket(Socket& socket) : socket_(socket) {
  socket_.stream.control_callback([this](websocket::frame_type, beast::string_view) { ++control_frames_; });
}

WebSocket::~WebSocket() { socket_.stream.control_callback(); }

runtime::Awaitable<std::optional<WebSocket::Message>> WebSocket::read() {
  auto& socket = socket_.stream;
  // Piece by piece, so that a message over the limit is refused once the
  // limit is passed, not once the whole of it is held.
  std::optional<Message> message;
  std::string data;
  std::array<char, 16 * 1024> piece;
  bool whole = false;
  bool too_large = false;
  while (!whole && !too_large) {
    auto [error, bytes] = co_await socket.async_read_some(asio::buffer(piece), kTuple);
    if (error) break;
    data.append(piece.data(), bytes);
    whole = socket.is_message_done();
    too_large = data.size() > kWebSocketMessageLimit;
  }
  if (too_large) {
    websocket::close_reason why(websocket::close_code::policy_error, kWebSocketTooLargeReason);
    auto [error] = co_await socket.async_close(why, kTuple);
    (void)error;
  } else if (whole) {
    message = Message{socket.got_text(), std::move(data)};
  }
  co_return message;
}

runtime::Awaitable<bool> WebSocket::write(Message message) {
  auto& socket = socket_.stream;
  socket.text(message.text);
  auto [error, bytes] = co_await socket.async_write(asio::buffer(message.data), kTuple);
  (void)bytes;
  co_return !error;
}

runtime::Awaitable<bool> WebSocket::ping(std::string payload) {
  websocket::ping_data data(payload.substr(0, 125));
  auto [error] = co_await socket_.stream.async_ping(data, kTuple);
  co_return !error;
}

runtime::Awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason.substr(0, 123));
  auto [error] = co_await socket_.stream.async_close(why, kTuple);
  (void)error;
}

void WebSocket::abort() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket_.stream).socket().close(ignored);
}

namespace {

// kept alive by: serve_stream, which owns the stream and awaits this call
runtime::Awaitable<void> run_upgraded(AnyStream& stream, const bhttp::request<bhttp::string_body>& head,
                                      UpgradeHandler handler) {
  WebSocket::Socket socket{websocket::stream<AnyStream&>(stream)};
  beast::get_lowest_layer(stream).expires_never();
  socket.stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [error] = co_await socket.stream.async_accept(head, kTuple);
  if (!error) {
    auto wrapped = std::make_shared<WebSocket>(socket);
    auto running = handler(wrapped);
    co_await std::move(running);
  }
}

runtime::Awaitable<void> serve_stream(AnyStream stream, AdminPeerAddress info,
                                      std::shared_ptr<RequestHeadWatch> heads, std::shared_ptr<const Router> router,
                                      Handler handler, runtime::WatchReceiver<bool> stop, ServeLimits limits) {
  beast::flat_buffer buffer;
  bool first = true;
  auto& lowest = beast::get_lowest_layer(stream);
  while (!stop.borrow()) {
    // Until a whole head is in, the listener may close this connection to
    // take in a newer one.
    if (!first) heads->awaiting_head();
    // Between requests: wait for the next one, the idle limit or the stop.
    // A TLS stream may hold the next request's bytes already (read with the
    // handshake), so the socket is not asked: its head read carries the idle
    // limit, and a stop reaches it through the service's abort.
    const bool tls = stream.tls();
    if (tls) {
      lowest.expires_after(first ? limits.head_timeout : limits.idle_timeout + limits.head_timeout);
    } else if (buffer.size() == 0) {
      lowest.expires_never();
      asio::steady_timer idle(lowest.get_executor());
      idle.expires_after(first ? limits.head_timeout : limits.idle_timeout);
      auto readable = lowest.socket().async_wait(asio::socket_base::wait_read, kTuple);
      auto race = std::move(readable) || idle.async_wait(kTuple) || stop.changed();
      auto woke = co_await std::move(race);
      if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) break;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(boost::none);
    if (!tls) lowest.expires_after(limits.head_timeout);
    auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    (void)head_bytes;
    if (head_error == bhttp::error::header_limit) {
      auto refusal = write_response(stream, header_too_large_response(), 11, false, false, limits.head_timeout);
      (void)co_await std::move(refusal);
      break;
    }
    if (head_error) break;
    heads->head_received();
    const auto target = parser.get().target();
    if (!is_request_target_form(std::string_view(target.data(), target.size()))) {
      auto refusal = write_response(stream, bad_target_response(), parser.get().version(), false, false,
                                    limits.head_timeout);
      (void)co_await std::move(refusal);
      break;
    }
    Request request = to_request(parser.get(), info);
    const auto found = router->match(request.method, request.path());
    const std::size_t limit = found.kind == Router::Match::Kind::Route ? found.body_limit : kDefaultBodyLimit;
    if (limit != kNoBodyLimit) parser.body_limit(static_cast<std::uint64_t>(limit));
    const auto& head = parser.get();
    if (auto length = parser.content_length(); length && limit != kNoBodyLimit && *length > limit) {
      auto refusal = write_response(stream, body_too_large_response(), head.version(), false, false,
                                    limits.head_timeout);
      (void)co_await std::move(refusal);
      break;
    }
    if (bhttp::token_list(head[bhttp::field::expect]).exists("100-continue")) {
      bhttp::response<bhttp::empty_body> go_on(bhttp::status::continue_, head.version());
      lowest.expires_after(limits.head_timeout);
      auto [continue_error, continue_bytes] = co_await bhttp::async_write(stream, go_on, kTuple);
      (void)continue_bytes;
      if (continue_error) break;
    }
    if (found.kind == Router::Match::Kind::Route && found.body_limit == kStreamedBody) {
      // The handler reads the body itself; the connection is kept only when
      // it read all of it.
      bhttp::request_parser<bhttp::buffer_body> streaming(std::move(parser));
      streaming.body_limit(boost::none);
      const bool keep_alive = streaming.get().keep_alive();
      const unsigned version = request.version;
      auto source = std::make_shared<ParserBodySource>(stream, buffer, streaming, limits.body_timeout);
      request.body_source = source;
      Response response;
      try {
        auto answer = handler(std::move(request));
        response = co_await std::move(answer);
      } catch (const std::exception&) {
        response = Response{};
        response.status = 500;
      }
      source->close();
      response.stream.reset();
      response.upgrade = nullptr;
      const bool keep = keep_alive && streaming.is_done() && !stop.borrow();
      auto writing = write_response(stream, std::move(response), version, false, keep, limits.head_timeout);
      const bool written = co_await std::move(writing);
      if (!written || !keep) break;
      first = false;
      continue;
    }
    lowest.expires_after(limits.body_timeout);
    auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    (void)body_bytes;
    if (body_error == bhttp::error::body_limit) {
      auto refusal = write_response(stream, body_too_large_response(), head.version(), false, false,
                                    limits.head_timeout);
      (void)co_await std::move(refusal);
      break;
    }
    if (body_error) break;
    const bool upgrade_asked = websocket::is_upgrade(parser.get());
    request.body = std::move(parser.get().body());
    const bool keep_alive = parser.get().keep_alive();
    const bool head_only = request.method == "HEAD";
    const unsigned version = request.version;
    Response response;
    try {
      auto answer = handler(std::move(request));
      response = co_await std::move(answer);
    } catch (const std::exception&) {
      response = Response{};
      response.status = 500;
    }
    if (response.upgrade && upgrade_asked) {
      // The connection now belongs to the upgrade handler until it returns.
      auto upgraded = run_upgraded(stream, parser.get(), std::move(response.upgrade));
      co_await std::move(upgraded);
      break;
    }
    if (response.upgrade) {
      response = Response{};
      response.status = 400;  // a WebSocket route asked without an upgrade
    }
    if (response.stream && !head_only) {
      // A long-lived answer ends its connection; a stop ends it through the
      // service's abort.
      auto streaming = write_streamed(stream, std::move(response), version, limits.head_timeout);
      (void)co_await std::move(streaming);
      break;
    }
    const bool keep = keep_alive && !stop.borrow();
    auto writing = write_response(stream, std::move(response), version, head_only, keep, limits.head_timeout);
    const bool written = co_await std::move(writing);
    if (!written || !keep) break;
    first = false;
  }
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  lowest.close();
}

runtime::Awaitable<void> serve_connection(Connection connection, std::shared_ptr<const Router> router,
                                          Handler handler, runtime::WatchReceiver<bool> stop, ServeLimits limits) {
  try {
    std::optional<AnyStream> stream;
    if (connection.plain) {
      stream.emplace(std::move(connection.plain));
    } else if (connection.tls) {
      stream.emplace(std::move(connection.tls));
    }
    if (stream) {
      auto task = serve_stream(std::move(*stream), connection.info, std::move(connection.heads), router, handler, stop,
                               limits);
      co_await std::move(task);
    }
  } catch (const std::exception&) {
    // A connection that fails ends alone; the loop and the others go on.
  }
}

}  // namespace

Response body_too_large_response() {
  return text_response(413, "text/plain; charset=utf-8", "Failed to buffer the request body: length limit exceeded");
}

runtime::Awaitable<void> serve(std::shared_ptr<ConnectionSource> source, std::shared_ptr<const Router> router,
                               Handler handler, runtime::WatchReceiver<bool> stop, ServeLimits limits,
                               std::optional<runtime::WatchReceiver<bool>> abort) {
  runtime::TaskSet connections(co_await asio::this_coro::executor);
  while (!stop.borrow()) {
    auto accepted = source->accept();
    auto race = std::move(accepted) || stop.changed();
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
      if (!std::get<1>(outcome)) break;  // the stop's sender is gone
      continue;
    }
    connections.spawn(serve_connection(std::move(std::get<0>(outcome)), router, handler, stop, limits));
  }
  // No new connection from here on: the listening socket closes now.
  source.reset();
  if (!abort) {
    (void)co_await connections.join();
  } else {
    while (!abort->borrow() && !connections.empty()) {
      auto joined = connections.join();
      auto race = std::move(joined) || abort->changed();
      auto outcome = co_await std::move(race);
      if (outcome.index() == 0 || !std::get<1>(outcome)) break;
    }
  }
  // Whatever is still open is cancelled with the set.
}

}  // namespace brellix::admin::http
