// The point settings and the point accounts: four routes sharing one
// limiter of store jobs. A request that finds no free permit is refused at
// once; a taken permit travels with the blocking job and is returned when
// the job ends, whether or not the request still waits for it.
#include <array>
#include <limits>
#include <utility>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/management/route_support.h"
#include "admin/settings/settings_page_values.h"
#include "admin/users/point_routes.h"
#include "admin/users/user_password_route.h"
#include "admin/users/user_routes.h"
#include "observability/recorders.h"
#include "settings/json_text.h"
#include "settings/point_settings.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using observability::AuditAction;
using observability::AuditOutcome;
using points::PointErrorKind;

constexpr std::string_view kSettingsPath = "/api/v1/admin/settings/points";
constexpr std::string_view kBalancePath = "/api/v1/admin/users/{id}/points";
constexpr std::string_view kAdjustPath = "/api/v1/admin/users/{id}/points/adjustments";
constexpr std::size_t kReasonLimit = 1024;

constexpr std::array<FieldSpec, 2> kAdjustmentFields{{
    {"delta", FieldKind::I64, Presence::Required},
    {"reason", FieldKind::Text, Presence::Required},
}};
constexpr documents::DocumentSpec kAdjustmentDocument{"AdjustmentRequest", kAdjustmentFields};

// One place in the limiter, returned when dropped.
class Permit {
 public:
  static std::optional<Permit> try_take(const std::shared_ptr<std::atomic<int>>& permits) {
    int free = permits->load(std::memory_order_acquire);
    while (free > 0) {
      if (permits->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return Permit(permits);
    }
    return std::nullopt;
  }
  Permit(Permit&& other) noexcept : permits_(std::move(other.permits_)) {}
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit() {
    if (permits_) permits_->fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  explicit Permit(std::shared_ptr<std::atomic<int>> permits) : permits_(std::move(permits)) {}
  std::shared_ptr<std::atomic<int>> permits_;
};

http::Response points_unavailable() { return error_response(503, "points_unavailable"); }

http::Response points_error_response(const points::PointError& error) {
  switch (error.kind) {
    case PointErrorKind::InvalidSettings: return error_response(400, "invalid_settings");
    case PointErrorKind::RevisionConflict: return error_response(412, "revision_conflict");
    case PointErrorKind::AccountNotFound: return error_response(404, "point_account_not_found");
    case PointErrorKind::AccountInactive: return error_response(409, "point_account_inactive");
    case PointErrorKind::NegativeBalance:
    case PointErrorKind::InsufficientBalance: return error_response(422, "insufficient_points");
    case PointErrorKind::NegativeAmount: return error_response(400, "invalid_point_amount");
    case PointErrorKind::ArithmeticOverflow: return error_response(422, "point_overflow");
    case PointErrorKind::Persistence:
    case PointErrorKind::Storage:
    case PointErrorKind::DatabaseBusy:
    case PointErrorKind::InvalidStoredBalance: break;
  }
  return points_unavailable();
}

// {"revision", then the ten settings keys}, with the ETag.
http::Response points_settings_response(std::int64_t revision, const points::PointSettings& stored) {
  const std::string document = settings::serialize_point_settings(stored);
  auto response = json_response(200, R"({"revision":)" + std::to_string(revision) + "," + document.substr(1));
  response.headers.set("ETag", etag_value(static_cast<std::uint64_t>(revision)));
  return response;
}

// Runs `job` on the blocking pool under a permit: none when no permit was
// free or the job did not complete.
template <typename Job>
runtime::Awaitable<std::optional<std::invoke_result_t<Job&>>> with_permit(PointRoutesState state, Job job) {
  std::optional<std::invoke_result_t<Job&>> result;
  if (auto permit = Permit::try_take(state.permits)) {
    auto guarded = [permit = std::move(*permit), job = std::move(job)]() mutable { return job(); };
    auto ran = co_await runtime::run_blocking(*state.pool, std::move(guarded));
    if (ran) result.emplace(std::move(*ran));
  }
  co_return result;
}

runtime::Awaitable<http::Response> get_settings_points(PointRoutesState state, http::Request) {
  auto job = [database = state.repository.database] { return points::read_points_settings(database); };
  auto read = co_await with_permit(state, std::move(job));
  http::Response response;
  if (!read) {
    response = points_unavailable();
  } else if (!*read) {
    response = points_error_response(read->error());
  } else {
    response = points_settings_response((*read)->revision, (*read)->settings);
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_settings_points(PointRoutesState state, http::Request request) {
  http::Response response;
  points::PointSettings wanted;
  auto read = documents::read_json_with(request.headers, request.body, [&wanted](settings::TextReader& reader) {
    auto document = settings::deserialize_point_settings(reader);
    if (!document) return settings::Status(std::unexpect, std::move(document).error());
    wanted = std::move(*document);
    return settings::Status();
  });
  const auto revision = parse_if_match_revision(request.headers);
  if (!read) {
    response = read.error().answer();
  } else if (!revision) {
    response = error_response(428, "if_match_required");
  } else {
    auto job = [database = state.repository.database, revision = *revision, wanted] {
      return points::write_points_settings(database, revision, wanted);
    };
    auto saved = co_await with_permit(state, std::move(job));
    if (!saved) {
      response = points_unavailable();
    } else if (!*saved) {
      response = points_error_response(saved->error());
    } else {
      response = points_settings_response((*saved)->revision, wanted);
    }
  }
  co_return response;
}

// The path's id as the request gave it, escapes decoded; a broken escape
// reads as no id.
std::string path_id(const http::Request& request) { return http::decoded_param(request, "id").value_or(""); }

runtime::Awaitable<http::Response> get_users_points(PointRoutesState state, http::Request request) {
  http::Response response;
  const std::string text = path_id(request);
  const auto id = parse_password_user_id(text);
  if (!id) {
    response = error_response(400, "invalid_user_id");
  } else {
    auto job = [database = state.repository.database, id = *id] { return points::read_point_balance(database, id); };
    auto read = co_await with_permit(state, std::move(job));
    if (!read || !*read) {
      response = points_unavailable();
    } else if (!**read) {
      response = error_response(404, "point_account_not_found");
    } else {
      settings::JsonTextWriter writer;
      writer.begin_object();
      writer.key("userId");
      writer.string_value(text);
      writer.key("balance");
      writer.signed_value((**read)->balance);
      writer.key("updatedAtUtc");
      writer.string_value((**read)->updated_at);
      writer.end_object();
      response = json_response(200, writer.take());
    }
  }
  co_return response;
}

// The audit event of a refused or failed adjustment, naming the account's
// user when the path names a present registration.
runtime::Awaitable<void> record_adjustment_refusal(PointRoutesState state, std::string actor, std::string path_text,
                                                   AuditOutcome outcome) {
  if (state.recorder) {
    std::string target = path_text;
    if (const auto id = parse_password_user_id(path_text)) {
      auto job = [database = state.repository.database, id = *id] { return points::read_username_by_id(database, id); };
      auto found = co_await runtime::run_blocking(*state.pool, std::move(job));
      if (found && *found && **found) target = ***found;
    }
    observability::record_audit_recorded_event(state.recorder, actor, AuditAction::PointsBalanceAdjust, target, outcome);
  }
}

runtime::Awaitable<http::Response> post_users_points_adjustments(PointRoutesState state, http::Request request) {
  http::Response response;
  auto read = read_acted_request(request, kAdjustmentDocument);
  const std::string text = path_id(request);
  const auto id = parse_password_user_id(text);
  std::optional<AuditOutcome> refused;
  if (!read) {
    response = std::move(read.error());
  } else if (!id) {
    refused = AuditOutcome::Rejected;
    response = error_response(400, "invalid_user_id");
  } else {
    const std::int64_t delta = std::get<std::int64_t>(read->document[0]);
    std::string reason(support::trim_white_space(text_field(read->document, 1)));
    if (delta == 0 || reason.size() > kReasonLimit) {
      refused = AuditOutcome::Rejected;
      response = error_response(400, "invalid_adjustment");
    } else {
      auto job = [repository = state.repository, id = *id, delta, reason = std::move(reason), actor = read->actor] {
        return points::adjust_point_balance(repository, id, delta, actor, reason);
      };
      auto adjusted = co_await with_permit(state, std::move(job));
      if (!adjusted) {
        refused = AuditOutcome::Rejected;
        response = points_unavailable();
      } else if (!*adjusted) {
        const auto kind = adjusted->error().kind;
        const bool store_failed = kind == PointErrorKind::Persistence || kind == PointErrorKind::Storage;
        refused = store_failed ? AuditOutcome::Failure : AuditOutcome::Rejected;
        response = points_error_response(adjusted->error());
      } else {
        if (state.recorder) {
          observability::record_audit_recorded_event(state.recorder, read->actor, AuditAction::PointsBalanceAdjust,
                                                     (*adjusted)->username, AuditOutcome::Applied);
        }
        response = json_response(
            200, R"({"outcome":"applied","balance":)" + std::to_string((*adjusted)->change.balance) + "}");
      }
    }
  }
  if (refused) {
    auto recording = record_adjustment_refusal(state, read->actor, text, *refused);
    co_await std::move(recording);
  }
  co_return response;
}

}  // namespace

http::Router points_routes(PointRoutesState state) {
  http::Router router;
  router.route(kSettingsPath, "GET", http::bind_state<get_settings_points>(state));
  router.route(kSettingsPath, "PUT", http::bind_state<put_settings_points>(state));
  router.route(kBalancePath, "GET", http::bind_state<get_users_points>(state));
  router.route(kAdjustPath, "POST", http::bind_state<post_users_points_adjustments>(state));
  return router;
}

}  // namespace brellix::admin
