#include "links/relayed/runtime_port.h"

#include <string>
#include <utility>

#include "links/link_service.h"
#include "protocol/link_payloads.h"

namespace brellix::links::relayed {

namespace {

features::LinkedSend linked_send(const LinkSendOutcome& outcome) {
  return outcome ? features::LinkedSend::Sent : features::LinkedSend::Failed;
}

class RuntimePort final : public features::LinkedServersPort {
 public:
  RuntimePort(std::weak_ptr<LinkRuntime> runtime, std::shared_ptr<LinkedUserNotices> notices)
      : runtime_(std::move(runtime)), notices_(std::move(notices)) {}

  std::optional<std::int32_t> own_route(bool require_identity) const override {
    auto links = runtime_.lock();
    if (!links || !links->table || (require_identity && !links->local_identity)) return std::nullopt;
    return links->own_route;
  }

  runtime::Awaitable<std::optional<std::uint8_t>> session_dialect(std::uint64_t generation) override {
    auto links = runtime_.lock();
    if (!links || !links->table) co_return std::nullopt;
    auto table = co_await links->table->lock();
    for (const auto& [name, session] : table->sessions) {
      if (session.generation == generation) co_return static_cast<std::uint8_t>(session.dialect);
    }
    co_return std::nullopt;
  }

  runtime::Awaitable<std::uint8_t> send_to_route(std::int32_t route_id, std::uint64_t generation,
                                                 protocol::Message message) override {
    auto links = runtime_.lock();
    if (!links) co_return 0;
    auto sending = send_to_route_task(std::move(links), route_id, generation, std::move(message));
    co_return co_await std::move(sending);
  }

  runtime::Awaitable<void> broadcast_wrapped(protocol::Message message) override {
    auto links = runtime_.lock();
    if (!links) co_return;
    auto broadcasting = broadcast_wrapped_task(std::move(links), std::move(message));
    co_await std::move(broadcasting);
  }

  runtime::Awaitable<bool> send_wrapped_to_session(std::uint64_t generation, protocol::Message message) override {
    auto links = runtime_.lock();
    if (!links || !links->table) co_return false;
    auto table = co_await links->table->lock();
    auto wrapped = protocol::encode_8003_message(links->own_route, message, table->max_wrapped_payload);
    if (!wrapped) co_return false;
    for (auto& [name, session] : table->sessions) {
      if (session.generation != generation) continue;
      if (session.state != LinkSessionState::Synchronized || !session.outbound) co_return false;
      co_return push_link_frame(*session.outbound, std::move(*wrapped), session.generation, table->clock->now());
    }
    co_return false;
  }

  runtime::Awaitable<features::LinkedSend> broadcast_registered_account(RegisteredAccountRecord record) override {
    auto links = runtime_.lock();
    if (!links) co_return features::LinkedSend::Unavailable;
    LinkService service(std::move(links));
    auto sending = service.broadcast_registered_account(std::move(record));
    co_return linked_send(co_await std::move(sending));
  }

  runtime::Awaitable<features::LinkedSend> relay_error_notice(std::uint8_t category, std::string text) override {
    auto links = runtime_.lock();
    if (!links) co_return features::LinkedSend::Unavailable;
    LinkService service(std::move(links));
    auto relaying = service.relay_error_notice(category, std::move(text));
    co_return linked_send(co_await std::move(relaying));
  }

  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override {
    if (notices_) notices_->user_changed(before, after);
  }

 private:
  std::weak_ptr<LinkRuntime> runtime_;
  std::shared_ptr<LinkedUserNotices> notices_;
};

}  // namespace

std::shared_ptr<features::LinkedServersPort> make_linked_servers_port(std::weak_ptr<LinkRuntime> runtime,
                                                                      std::shared_ptr<LinkedUserNotices> notices) {
  return std::make_shared<RuntimePort>(std::move(runtime), std::move(notices));
}

}  // namespace brellix::links::relayed
