// The operator console's user: a level-5 terminal of its own in the session
// registry, without a network connection, whose outbound queue is drained
// into the console's channel view instead of a socket. So commands run from
// the operator console see their user online like any other.
// The runtime owns one `ConsoleSession` at a time and serialises start,
// rename and speed change with its own lock; the drain task runs on the
// given executor and ends when the session is released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "registry/session_registry.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class TaskSet;
}

namespace brellix::registry {

// Where the console terminal's outbound items go (the administration
// console); called on the drain task, one item at a time.
class ConsoleChannelView {
 public:
  virtual ~ConsoleChannelView() = default;
  virtual void accept(OutboundItem item, protocol::Encoding encoding) = 0;
};

inline constexpr std::size_t kConsoleQueueSlots = 64;

class ConsoleSession {
 public:
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  const SessionKey& key() const { return key_; }
  const std::string& name() const { return name_; }
  const TerminalState& terminal() const { return *terminal_; }
  SessionRegistry& registry() const { return *registry_; }

 private:
  friend std::expected<std::unique_ptr<ConsoleSession>, SessionRegistryError> start_console_session(
      std::shared_ptr<SessionRegistry>, std::string_view, std::uint8_t, protocol::Encoding, std::shared_ptr<ConsoleChannelView>,
      boost::asio::any_io_executor, bool);
  friend std::expected<void, SessionRegistryError> rename_console_session(std::unique_ptr<ConsoleSession>&,
                                                                          std::string_view, std::uint8_t, protocol::Encoding);
  ConsoleSession() = default;

  std::shared_ptr<SessionRegistry> registry_;
  std::string name_;
  SessionKey key_;
  std::optional<TerminalState> terminal_;  // as committed
  std::shared_ptr<ConsoleChannelView> view_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<runtime::TaskSet> drain_;
};

// `reported`: whether the commit sends the session-started event; the
// console user the server starts with is there before anyone reads the
// events, and is not reported.
std::expected<std::unique_ptr<ConsoleSession>, SessionRegistryError> start_console_session(
    std::shared_ptr<SessionRegistry> registry, std::string_view name, std::uint8_t link_speed, protocol::Encoding encoding,
    std::shared_ptr<ConsoleChannelView> view, boost::asio::any_io_executor executor, bool reported = true);

// Commits the new terminal first, then removes the old one; on failure the
// old session stays in use (a name that differs only in letter case fails).
std::expected<void, SessionRegistryError> rename_console_session(std::unique_ptr<ConsoleSession>& session,
                                                                 std::string_view name, std::uint8_t link_speed,
                                                                 protocol::Encoding encoding);

std::expected<void, SessionRegistryError> set_console_link_speed(ConsoleSession& session, std::uint8_t link_speed);

}  // namespace brellix::registry
