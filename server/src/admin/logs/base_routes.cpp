#include "admin/logs/base_routes.h"

#include <array>
#include <map>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/logs/operation_log_stream.h"
#include "admin/settings/settings_routes.h"
#include "settings/json_text.h"
#include "settings/store/ui_locale_section.h"
#include "texts/ui_locale.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

constexpr std::array<FieldSpec, 2> kHistoryFields{{
    {"before", FieldKind::Text, Presence::Optional},
    {"limit", FieldKind::U16, Presence::Optional},
}};
constexpr documents::DocumentSpec kHistoryQuery{"LogHistoryQuery", kHistoryFields};

constexpr std::size_t kHistoryLimit = 1000;

http::Response observability_unavailable() { return error_response(503, "observability_unavailable"); }

runtime::Awaitable<http::Response> get_ready(BaseRouterState state, http::Request) {
  const bool ready = state.ready && state.ready->load(std::memory_order_acquire);
  co_return json_response(ready ? 200 : 503, ready ? R"({"ready":true})" : R"({"ready":false})");
}

// The bootstrap copy with the stored locale, the installed packs and their
// own names. A failed locale read keeps the bootstrap locale.
std::string build_status(const BaseRouterState& state) {
  AdminRouterContext context = *state.bootstrap;
  std::optional<std::map<std::string, std::string>> entries;
  std::map<std::string, std::string> names;
  if (state.settings) {
    const auto services = texts_ui_locale_services();
    if (auto loaded = settings::load_management_ui_locale(*state.settings, services); loaded && *loaded) {
      context.ui_locale = (*loaded)->locale;
    }
    context.locales = {"ja", "en"};
    for (auto& name : texts::list_language_packs(state.data_root)) context.locales.push_back(std::move(name));
    for (const auto& locale : context.locales) {
      texts::UiPack pack;
      if (locale != "ja" && locale != "en") pack = texts::load_ui_language_pack(state.data_root, locale);
      if (locale != "ja" && locale != "en" && !pack) continue;
      if (auto name = texts::ui_locale_native_name(locale, pack)) names[locale] = std::move(*name);
    }
    if (context.ui_locale != "ja" && context.ui_locale != "en") {
      if (auto pack = texts::load_ui_language_pack(state.data_root, context.ui_locale)) {
        entries.emplace(pack->begin(), pack->end());
      }
    }
  } else {
    for (const auto& locale : context.locales) {
      if (auto name = texts::ui_locale_native_name(locale, nullptr)) names[locale] = std::move(*name);
    }
  }
  return write_status_document(context, entries, names);
}

runtime::Awaitable<http::Response> get_status(BaseRouterState state, http::Request) {
  http::Response response;
  if (!state.bootstrap) {
    response = error_response(503, "bootstrap_unavailable");
  } else {
    auto job = [state] { return build_status(state); };
    auto built = co_await runtime::run_blocking(*state.pool, std::move(job));
    response = built ? json_response(200, std::move(*built)) : error_response(503, "bootstrap_unavailable");
  }
  co_return response;
}

runtime::Awaitable<http::Response> get_logs_health(BaseRouterState state, http::Request) {
  http::Response response;
  if (!state.log) {
    response = observability_unavailable();
  } else {
    const auto& health = state.log->health();
    const auto& wallop = *state.wallop;
    settings::JsonTextWriter writer;
    writer.begin_object();
    auto flag = [&writer](std::string_view key, const std::atomic<bool>& value) {
      writer.key(key);
      writer.bool_value(value.load(std::memory_order_relaxed));
    };
    auto count = [&writer](std::string_view key, const std::atomic<std::uint64_t>& value) {
      writer.key(key);
      writer.unsigned_value(value.load(std::memory_order_relaxed));
    };
    flag("file_unhealthy", health.file_unhealthy);
    count("file_enqueue_dropped_events", health.file_enqueue_dropped_events);
    count("file_worker_io_failures", health.file_worker_io_failures);
    flag("operation_unhealthy", health.operation_unhealthy);
    count("operation_failures", health.operation_failures);
    count("wallop_registry_snapshot_failed", wallop.wallop_registry_snapshot_failed);
    count("wallop_dispatch_degraded", wallop.wallop_dispatch_degraded);
    count("wallop_dispatch_attempted", wallop.wallop_dispatch_attempted);
    count("wallop_dispatch_enqueued", wallop.wallop_dispatch_enqueued);
    count("wallop_dispatch_stale", wallop.wallop_dispatch_stale);
    count("wallop_dispatch_full", wallop.wallop_dispatch_full);
    count("wallop_dispatch_closed", wallop.wallop_dispatch_closed);
    writer.end_object();
    response = json_response(200, writer.take());
  }
  co_return response;
}

runtime::Awaitable<http::Response> get_logs_stream(BaseRouterState state, http::Request request) {
  http::Response response;
  if (!state.log) {
    response = observability_unavailable();
  } else {
    auto job = [settings = state.log_output] { return log_output_filter_or_unavailable(settings); };
    auto filter = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!filter) {
      response = error_response(503, "log_output_unavailable");
    } else if (!*filter) {
      response = std::move(filter->error());
    } else {
      OperationLogFollowerContext context;
      context.log = state.log;
      context.blocking = state.pool;
      context.clock = state.clock;
      context.executor = state.executor;
      auto follower = spawn_operation_log_follower(context, resume_position_of(request.headers), **filter);
      response = http::event_stream_response(operation_log_event_stream(std::move(follower)));
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> get_logs_history(BaseRouterState state, http::Request request) {
  http::Response response;
  auto query = documents::read_query_document(request.target, kHistoryQuery);
  if (!query) {
    response = query.error().answer();
  } else if (!state.log) {
    response = observability_unavailable();
  } else {
    std::optional<observability::OperationLogPosition> before;
    if (const auto* text = std::get_if<std::string>(&(*query)[0])) before = observability::parse_operation_log_position(*text);
    const auto* limit = std::get_if<std::uint64_t>(&(*query)[1]);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(state.clock->system_now().time_since_epoch());
    auto job = [state, before, limit = limit ? *limit : 0,
                now = now.count()]() -> std::expected<observability::OperationHistory, http::Response> {
      auto filter = log_output_filter_or_unavailable(state.log_output);
      if (!filter) return std::unexpected(std::move(filter.error()));
      if (!before) return std::unexpected(error_response(400, "invalid_before"));
      if (limit < 1 || limit > kHistoryLimit) return std::unexpected(error_response(400, "invalid_limit"));
      auto history = state.log->query_history(*before, visible_operation_categories(*filter, now), limit);
      if (!history) return std::unexpected(error_response(503, "operation_log_store_unavailable"));
      return std::move(*history);
    };
    auto answered = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!answered) {
      response = error_response(503, "operation_log_store_unavailable");
    } else if (!*answered) {
      response = std::move(answered->error());
    } else {
      std::string body = R"({"events":)" + join_json_array((*answered)->events) + R"(,"hasEarlier":)" +
                         ((*answered)->has_earlier ? "true" : "false") + "}";
      response = json_response(200, std::move(body));
      response.headers.set("cache-control", "no-store");
    }
  }
  co_return response;
}

}  // namespace

std::string write_status_document(const AdminRouterContext& context,
                                  const std::optional<std::map<std::string, std::string>>& locale_entries,
                                  const std::map<std::string, std::string>& locale_names) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("serverHostname");
  writer.string_value(context.server_hostname);
  writer.key("serverTimezone");
  writer.string_value(context.server_time_zone);
  writer.key("serverVersion");
  writer.string_value(context.server_version);
  writer.key("locale");
  writer.string_value(context.ui_locale);
  writer.key("locales");
  writer.begin_array();
  for (const auto& locale : context.locales) writer.string_value(locale);
  writer.end_array();
  auto write_map = [&writer](std::string_view key, const std::map<std::string, std::string>& map) {
    writer.key(key);
    writer.begin_object();
    for (const auto& [name, text] : map) {
      writer.key(name);
      writer.string_value(text);
    }
    writer.end_object();
  };
  write_map("localeNames", locale_names);
  if (locale_entries) write_map("localeEntries", *locale_entries);
  writer.key("retentionDays");
  writer.unsigned_value(context.retention_days);
  writer.key("routes");
  writer.begin_array();
  for (const auto& view : management_ui_views()) {
    writer.begin_object();
    writer.key("id");
    writer.string_value(view.id);
    writer.key("path");
    writer.string_value(view.path);
    writer.key("labelKey");
    writer.string_value(view.label_key);
    writer.end_object();
  }
  writer.end_array();
  const auto& policy = context.list_policy;
  writer.key("listPolicy");
  writer.begin_object();
  writer.key("defaultPageSize");
  writer.unsigned_value(policy.default_page_size);
  writer.key("allowedPageSizes");
  writer.begin_array();
  for (auto size : policy.allowed_page_sizes) writer.unsigned_value(size);
  writer.end_array();
  writer.key("refreshIntervalsSeconds");
  writer.begin_array();
  writer.unsigned_value(policy.refresh_interval_seconds);
  writer.end_array();
  writer.key("operationLogDisplayLimit");
  writer.unsigned_value(policy.operation_log_display_limit);
  writer.end_object();
  writer.end_object();
  return writer.take();
}

http::Router base_routes(BaseRouterState state) {
  http::Router router;
  router.route("/api/v1/ready", "GET", http::bind_state<get_ready>(state));
  router.route("/api/v1/status", "GET", http::bind_state<get_status>(state));
  router.route("/api/v1/logs/health", "GET", http::bind_state<get_logs_health>(state));
  router.route("/api/v1/logs/stream", "GET", http::bind_state<get_logs_stream>(state));
  router.route("/api/v1/logs/history", "GET", http::bind_state<get_logs_history>(state));
  return router;
}

}  // namespace brellix::admin
