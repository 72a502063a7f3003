#include "admin/routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "admin/access/auth_routes.h"
#include "admin/access/middleware.h"
#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/serving/embedded_files.h"
#include "admin/settings/family_revision.h"
#include "observability/recorders.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace brellix::admin {
namespace {

namespace backup = persistence::backup_restore;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kRestoreFilePath = "/api/v1/admin/restore/file";
constexpr std::string_view kRestoreGenerationPath = "/api/v1/admin/restore/generation";
// Pieces of an upload in flight between the connection and the file.
constexpr std::size_t kUploadQueuePieces = 4;

constexpr std::array<documents::FieldSpec, 1> kRestoreGenerationFields{{
    {"fileName", documents::FieldKind::Text, documents::Presence::Required},
}};
constexpr documents::DocumentSpec kRestoreGenerationDocument{"RestoreGenerationRequest", kRestoreGenerationFields};

// The pieces of one upload between the request's task (the producer, which
// never blocks) and the blocking receiver (which waits on the condition).
// Lock: `mutex_`, held only inside each call.
class UploadPipe {
 public:
  UploadPipe() : consumed_(runtime::make_watch<std::uint64_t>(0)), finished_(runtime::make_watch(false)) {}

  // Producer: false when the queue is full.
  bool try_push(std::string& piece) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= kUploadQueuePieces) return false;
    items_.push_back(std::move(piece));
    ready_.notify_one();
    return true;
  }
  // Producer: the body ended (`whole`) or could not be read.
  void finish(bool whole) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    whole_ = whole;
    ready_.notify_one();
  }
  bool receiver_done() const {
    std::lock_guard lock(mutex_);
    return receiver_done_;
  }
  runtime::WatchReceiver<std::uint64_t> space() const { return consumed_.first.subscribe(); }
  // Changes once the receiver reads no more.
  runtime::WatchReceiver<bool> finished() const { return finished_.first.subscribe(); }

  // Receiver (blocking): the next piece, none at the end of the body, false
  // when the body could not be read.
  std::expected<std::optional<std::string>, bool> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || ended_; });
    if (items_.empty()) {
      if (!whole_) return std::unexpected(false);
      return std::optional<std::string>();
    }
    std::string piece = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    consumed_.first.send_if_modified([](std::uint64_t& count) { return ++count, true; });
    return std::optional<std::string>(std::move(piece));
  }
  // Receiver: it reads no more; the producer stops reading the body.
  void close_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_done_ = true;
    }
    consumed_.first.send_if_modified([](std::uint64_t& count) { return ++count, true; });
    finished_.first.send(true);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> items_;
  bool ended_ = false;
  bool whole_ = false;
  bool receiver_done_ = false;
  std::pair<runtime::WatchSender<std::uint64_t>, runtime::WatchReceiver<std::uint64_t>> consumed_;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> finished_;
};

// Reads the body into the pipe until it ends, the receiver stops or the
// body cannot be read.
// kept alive by: the caller, which owns both and awaits this call
runtime::Awaitable<void> feed_upload(http::BodySource& body, UploadPipe& pipe) {
  auto space = pipe.space();
  auto finished = pipe.finished();
  bool reading = !pipe.receiver_done();
  while (reading) {
    // A receiver that refused the upload (its header, its length) ends the
    // wait for more of the body at once.
    auto reading_piece = body.read();
    auto race = std::move(reading_piece) || finished.changed();
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) break;
    auto piece = std::move(std::get<0>(outcome));
    if (!piece || !*piece) {
      pipe.finish(piece.has_value());
      break;
    }
    std::string bytes = std::move(**piece);
    bool queued = false;
    while (reading && !queued) {
      (void)space.borrow_and_update();
      if (pipe.receiver_done()) {
        reading = false;
      } else if (pipe.try_push(bytes)) {
        queued = true;
      } else {
        auto changed = space.changed();
        if (!co_await std::move(changed)) reading = false;
      }
    }
  }
}

http::Response from_backup_response(backup::AdminResponse answered) {
  http::Response response;
  response.status = static_cast<unsigned>(answered.status);
  for (auto& [name, value] : answered.headers) response.headers.add(std::move(name), std::move(value));
  response.body = std::move(answered.body);
  return response;
}

runtime::Awaitable<http::Response> post_restore_generation(runtime::BlockingPool* pool,
                                                           std::shared_ptr<const backup::BackupContext> context,
                                                           http::Request request) {
  http::Response response;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, kRestoreGenerationDocument);
  if (admin == nullptr) {
    response.status = 401;
  } else if (!read) {
    response = read.error().answer();
  } else {
    auto job = [context, name = std::get<std::string>((*read)[0]), actor = admin->username.value_or("loopback-admin")] {
      return backup::restore_from_generation(*context, name, actor);
    };
    auto answered = co_await runtime::run_blocking(*pool, std::move(job));
    response = answered ? from_backup_response(std::move(*answered)) : error_response(503, "backup_restore_unavailable");
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_restore_file(runtime::BlockingPool* pool,
                                                    std::shared_ptr<const backup::BackupContext> context,
                                                    backup::FreeSpaceReader free_space, http::Request request) {
  http::Response response;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  backup::HeaderList headers;
  for (const auto& field : request.headers.fields()) headers.push_back(field);
  auto check = [context, headers = std::move(headers), free_space] {
    return backup::check_restore_upload(*context, headers, free_space);
  };
  std::optional<std::expected<std::expected<std::uint64_t, backup::AdminResponse>, runtime::BlockingError>> checked;
  if (admin != nullptr && request.body_source) checked.emplace(co_await runtime::run_blocking(*pool, std::move(check)));
  if (!checked) {
    response.status = 401;
  } else if (!*checked) {
    response = error_response(503, "backup_restore_unavailable");
  } else if (!**checked) {
    response = from_backup_response(std::move((*checked)->error()));
  } else {
    auto pipe = std::make_shared<UploadPipe>();
    // However this request ends, the receiver is not left waiting.
    std::shared_ptr<void> ends_body(nullptr, [pipe](void*) { pipe->finish(false); });
    auto [sender, receiver] = runtime::make_oneshot<backup::AdminResponse>();
    const bool queued = pool->submit([context, pipe, declared = ***checked, sender = std::move(sender),
                                      actor = admin->username.value_or("loopback-admin")]() mutable {
      std::shared_ptr<void> closes(nullptr, [pipe](void*) { pipe->close_receiver(); });
      (void)sender.send(backup::receive_restore_upload(*context, declared, actor, [&pipe] { return pipe->pop(); }));
    });
    std::optional<backup::AdminResponse> answered;
    if (queued) {
      auto feeding = feed_upload(*request.body_source, *pipe);
      co_await std::move(feeding);
      auto received = co_await receiver.receive();
      if (received) answered.emplace(std::move(*received));
    }
    response = answered ? from_backup_response(std::move(*answered)) : error_response(503, "backup_restore_unavailable");
  }
  co_return response;
}

runtime::Awaitable<http::Response> run_backup_handler(runtime::BlockingPool* pool, backup::AdminHandler handler,
                                                      http::Request request) {
  backup::AdminRequest plain;
  plain.method = request.method;
  plain.path = std::string(request.path());
  for (const auto& field : request.headers.fields()) plain.headers.push_back(field);
  plain.body = std::move(request.body);
  if (const auto* admin = request.extensions.get<AuthenticatedAdmin>()) {
    plain.admin = backup::AuthenticatedAdmin{admin->username};
  }
  auto job = [handler = std::move(handler), plain = std::move(plain)] { return handler(plain); };
  auto answered = co_await runtime::run_blocking(*pool, std::move(job));
  http::Response response;
  if (!answered) {
    response = error_response(503, "backup_restore_unavailable");
  } else {
    response.status = static_cast<unsigned>(answered->status);
    for (auto& [name, value] : answered->headers) response.headers.add(std::move(name), std::move(value));
    response.body = std::move(answered->body);
  }
  co_return response;
}

}  // namespace

http::Router main_function_routes(MainFunctionRoutes routes) {
  http::Router router;
  auto shared = std::make_shared<const MainFunctionRoutes>(std::move(routes));
  router.route(kListenerStatusPath, "GET", [shared](http::Request) -> runtime::Awaitable<http::Response> {
    co_return json_response(200, shared->listeners_json());
  });
  router.route(kWallopStatusPath, "GET", [shared](http::Request) -> runtime::Awaitable<http::Response> {
    co_return json_response(200, shared->wallop_json());
  });
  if (shared->shutdown_path) {
    router.route(*shared->shutdown_path, "POST", [shared](http::Request) -> runtime::Awaitable<http::Response> {
      shared->request_shutdown();
      http::Response response;
      response.status = 204;
      co_return response;
    });
  }
  return router;
}

http::Router backup_restore_routes(backup::BackupRoutes routes, runtime::BlockingPool& pool,
                                   backup::FreeSpaceReader free_space) {
  http::Router router;
  for (auto& route : routes.routes) {
    if (route.path == kRestoreFilePath) {
      router.route(
          route.path, route.method,
          [pool = &pool, context = routes.context, free_space](http::Request request) {
            return put_restore_file(pool, context, free_space, std::move(request));
          },
          http::kStreamedBody);
    } else if (route.path == kRestoreGenerationPath) {
      router.route(route.path, route.method, [pool = &pool, context = routes.context](http::Request request) {
        return post_restore_generation(pool, context, std::move(request));
      });
    } else {
      router.route(route.path, route.method, [pool = &pool, handler = route.handler](http::Request request) {
        return run_backup_handler(pool, handler, std::move(request));
      });
    }
  }
  return router;
}

backup::AuditEventSink backup_operation_log_sink(observability::OperationRecorder recorder) {
  if (!recorder) return {};
  return [recorder](const backup::AuditEventRecord& event) {
    using observability::AuditAction;
    using observability::AuditOutcome;
    AuditAction action = AuditAction::DatabaseBackupManual;
    if (event.action == observability::audit_action_text(AuditAction::DatabaseRestoreStage)) {
      action = AuditAction::DatabaseRestoreStage;
    } else if (event.action != observability::audit_action_text(AuditAction::DatabaseBackupManual)) {
      return;  // an action this sink does not know is not recorded under another name
    }
    AuditOutcome outcome = AuditOutcome::Success;
    for (auto candidate : {AuditOutcome::Success, AuditOutcome::Applied, AuditOutcome::Rejected, AuditOutcome::Failure}) {
      if (observability::audit_outcome_text(candidate) == event.outcome) outcome = candidate;
    }
    observability::record_audit_recorded_event(recorder, event.actor, action, event.target, outcome);
  };
}

http::Router build_admin_routes() {
  http::Router router;
  router.fallback([](http::Request request) -> runtime::Awaitable<http::Response> {
    co_return serve_ui_fallback(request.path(), request.headers.get("accept-encoding").value_or(""));
  });
  return router;
}

AssembledAdminRoutes assemble_admin_routes(std::shared_ptr<const AdminAuthState> auth, http::Router families,
                                           MainFunctionRoutes main) {
  auto router = std::make_shared<http::Router>(build_admin_routes());
  router->merge(std::move(families));
  router->merge(register_auth_routes(auth));
  router->merge(main_function_routes(std::move(main)));
  std::shared_ptr<const http::Router> shared = router;
  http::Handler inner = [shared](http::Request request) { return shared->dispatch(std::move(request)); };
  // The family revision layer touches only the settings pages' paths.
  return AssembledAdminRoutes{shared, admin_auth_middleware(std::move(auth), family_revision_layer(std::move(inner)))};
}

}  // namespace brellix::admin
