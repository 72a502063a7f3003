// A browser's side of the events WebSocket for the tests: messages read with
// a time limit (answering the server's pings meanwhile), the pings it saw,
// the close code and reason once the server closed, and a flood of one
// message written without pause while it reads. One thread only.
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brellix::admin::testing {

namespace browser_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
}  // namespace browser_detail

// A browser's socket: messages read with a time limit, the pings it saw,
// and the close code and reason once the server closed.
class Browser {
 public:
  explicit Browser(std::uint16_t port, std::string cookie = {}) : socket_(context_) {
    socket_.next_layer().connect({browser_detail::asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(browser_detail::ws::stream_base::decorator([port, cookie](browser_detail::ws::request_type& request) {
      request.set(browser_detail::beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
      if (!cookie.empty()) request.set(browser_detail::beast::http::field::cookie, cookie);
    }));
    socket_.control_callback([this](browser_detail::ws::frame_type kind, browser_detail::beast::string_view) {
      if (kind == browser_detail::ws::frame_type::ping) ++pings_;
    });
    socket_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/events/ws", error_);
  }
  bool open() const { return !error_; }
  const boost::system::error_code& error() const { return error_; }

  // The next text message; none when `limit` passed (the read stays pending,
  // answering pings meanwhile) or the connection ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (ended_) return std::nullopt;
    if (!reading_) {
      reading_ = true;
      done_ = false;
      socket_.async_read(buffer_, [this](boost::system::error_code error, std::size_t) {
        done_ = true;
        read_error_ = error;
      });
    }
    run_until([this] { return done_; }, limit);
    if (!done_) return std::nullopt;
    reading_ = false;
    if (read_error_) {
      ended_ = true;
      return std::nullopt;
    }
    std::string text = browser_detail::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }
  nlohmann::json next_json(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto text = next(limit);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  // Reads until the connection ends; true when it did within `limit`.
  bool wait_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) (void)next(std::chrono::milliseconds(50));
    return ended_;
  }
  bool closed_by_server() const { return read_error_ == browser_detail::ws::error::closed; }
  browser_detail::ws::close_reason reason() const { return socket_.reason(); }

  void send(std::string text, bool binary = false) {
    socket_.binary(binary);
    bool written = false;
    socket_.async_write(browser_detail::asio::buffer(text), [&written](boost::system::error_code, std::size_t) { written = true; });
    run_until([&written] { return written; }, std::chrono::seconds(10));
  }
  int pings() const { return pings_; }

  // Writes `text` again and again, each time the last write is done, for as
  // long as the browser reads (next, wait_end), until stop_flooding. No
  // send meanwhile.
  void flood(std::string text) {
    flood_text_ = std::move(text);
    flooding_ = true;
    socket_.binary(false);
    write_flood();
  }
  // Writes no more flood messages; the last write may still be under way,
  // so the browser is then only read or dropped.
  void stop_flooding() { flooding_ = false; }
  // How many flood messages were written so far.
  std::uint64_t flooded() const { return flooded_; }
  // Whether bytes from the server wait unread within `limit` (nothing is read).
  bool bytes_arrive(std::chrono::milliseconds limit) {
    pollfd ready{socket_.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  void write_flood() {
    socket_.async_write(browser_detail::asio::buffer(flood_text_), [this](boost::system::error_code error, std::size_t) {
      if (!error) ++flooded_;
      if (!error && flooding_) write_flood();
    });
  }

  template <typename Done>
  void run_until(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      context_.restart();
      context_.run_for(std::chrono::milliseconds(5));
    }
  }

  browser_detail::asio::io_context context_;
  browser_detail::ws::stream<browser_detail::asio::ip::tcp::socket> socket_;
  boost::system::error_code error_;
  browser_detail::beast::flat_buffer buffer_;
  bool reading_ = false;
  bool done_ = false;
  bool ended_ = false;
  boost::system::error_code read_error_;
  int pings_ = 0;
  std::string flood_text_;
  bool flooding_ = false;
  std::uint64_t flooded_ = 0;
};

}  // namespace brellix::admin::testing
