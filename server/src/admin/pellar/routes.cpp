#include "admin/pellar/routes.h"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <expected>

#include "admin/access/auth.h"
#include "admin/errors.h"
#include "admin/pellar/documents.h"
#include "pellar_link/hosts.h"
#include "pellar_link/registration.h"
#include "pellar_link/updates.h"
#include "persistence/accounts/passwords.h"
#include "support/time_text.h"

namespace brellix::admin {
namespace {

using http::Request;
using http::Response;
using pellar_link::LinkResult;
using pellar_link::PellarLinkErrorKind;
using Ordered = nlohmann::ordered_json;

// Whole Unix seconds, 0 before 1970.
std::int64_t now_seconds() { return std::max<std::int64_t>(0, support::unix_seconds(std::chrono::system_clock::now())); }

// Principal, then the link; the failure answer when either is missing.
std::optional<Response> refuse_without_context(const PellarRouteState& state, const Request& request) {
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) return bare_response(401);
  if (!state.link || state.pool == nullptr) {
    return http::text_response(500, "text/plain; charset=utf-8", "Missing request extension");
  }
  return std::nullopt;
}

std::string actor_of(const Request& request) {
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  return admin != nullptr && admin->username ? *admin->username : std::string("loopback-admin");
}

// One link operation as a blocking job; a job without a result is Storage.
template <class Fn>
runtime::Awaitable<std::invoke_result_t<Fn&>> link_job(runtime::BlockingPool* pool, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  auto ran = co_await runtime::run_blocking(*pool, std::move(fn));
  Result result = ran ? std::move(*ran) : Result(pellar_link::link_failure(PellarLinkErrorKind::Storage));
  co_return result;
}

// The request document, unless an answer was already chosen; a refused
// body becomes the answer.
// The request's JSON body read against `spec`, or the answer refusing it.
std::expected<documents::ReadDocument, Response> read_body(const Request& request,
                                                           const documents::DocumentSpec& spec) {
  auto read = documents::read_json_document(request.headers, request.body, spec);
  if (!read) return std::unexpected(read.error().answer());
  return std::move(*read);
}

const std::string& text_at(const documents::ReadDocument& document, std::size_t index) {
  return std::get<std::string>(document[index]);
}

runtime::Awaitable<Response> get_status(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  co_return co_await respond_with_link_status(*state.pool, state.link);
}

runtime::Awaitable<Response> put_account(PellarRouteState state, Request request) {
  // The body carries the password in clear: wiped on every way out.
  if (auto refused = refuse_without_context(state, request)) {
    persistence::wipe_secret(request.body);
    co_return std::move(*refused);
  }
  auto document = read_body(request, kAccountDocument);
  persistence::wipe_secret(request.body);
  if (!document) co_return std::move(document.error());
  auto job = [link = state.link, email = text_at(*document, 0),
              password = std::make_shared<persistence::WipedText>(std::move(std::get<std::string>((*document)[1])))] {
    return pellar_link::link_account(*link, email, **password);
  };
  auto hosts = co_await link_job(state.pool, std::move(job));
  co_return hosts ? json_response(200, host_list_json(*hosts)) : pellar_error_response(hosts.error());
}

runtime::Awaitable<Response> delete_account(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [link = state.link] { return pellar_link::unlink_account(*link, now_seconds()); };
  auto removed = co_await link_job(state.pool, std::move(job));
  if (!removed) co_return pellar_error_response(removed.error());
  auto status_job = [link = state.link] { return pellar_link::link_status(*link); };
  auto status = co_await link_job(state.pool, std::move(status_job));
  co_return status ? json_response(200, link_status_object_json(*status, {{"aaaaMayRemain", *removed}}))
                   : pellar_error_response(status.error());
}

runtime::Awaitable<Response> post_registration(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto document = read_body(request, kRegistrationDocument);
  if (!document) co_return std::move(document.error());
  auto job = [link = state.link, email = text_at(*document, 0), locale = text_at(*document, 1)] {
    return pellar_link::start_device_registration(*link, email, locale, now_seconds());
  };
  auto started = co_await link_job(state.pool, std::move(job));
  if (!started) co_return pellar_error_response(started.error());
  co_return co_await respond_with_link_status(*state.pool, state.link);
}

runtime::Awaitable<Response> delete_registration(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [link = state.link] { return pellar_link::cancel_device_registration(*link); };
  auto cancelled = co_await link_job(state.pool, std::move(job));
  if (!cancelled) co_return pellar_error_response(cancelled.error());
  co_return co_await respond_with_link_status(*state.pool, state.link);
}

runtime::Awaitable<Response> get_hosts(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [link = state.link] { return pellar_link::fetch_remote_hosts(*link); };
  auto hosts = co_await link_job(state.pool, std::move(job));
  co_return hosts ? json_response(200, host_list_json(*hosts)) : pellar_error_response(hosts.error());
}

runtime::Awaitable<Response> post_hosts(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto document = read_body(request, kNewHostDocument);
  if (!document) co_return std::move(document.error());
  auto job = [link = state.link, label = text_at(*document, 0), domain = text_at(*document, 1)] {
    return pellar_link::create_remote_host(*link, label, domain, now_seconds());
  };
  auto created = co_await link_job(state.pool, std::move(job));
  if (!created) co_return pellar_error_response(created.error());
  co_return co_await respond_with_link_status_and_server_name(*state.pool, state.tie, actor_of(request), state.link);
}

runtime::Awaitable<Response> put_host(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto document = read_body(request, kHostDocument);
  if (!document) co_return std::move(document.error());
  auto job = [link = state.link, names = std::get<std::vector<std::string>>((*document)[0])] {
    return pellar_link::select_hosts(*link, names, now_seconds());
  };
  auto selected = co_await link_job(state.pool, std::move(job));
  if (!selected) co_return pellar_error_response(selected.error());
  co_return co_await respond_with_link_status_and_server_name(*state.pool, state.tie, actor_of(request), state.link);
}

runtime::Awaitable<Response> get_domains(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [link = state.link] { return pellar_link::fetch_domains(*link); };
  auto domains = co_await link_job(state.pool, std::move(job));
  co_return domains ? json_response(200, domains_json(*domains)) : pellar_error_response(domains.error());
}

runtime::Awaitable<Response> get_availability(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto query = documents::read_query_document(request.target, kAvailabilityQuery);
  if (!query) co_return query.error().answer();
  auto job = [link = state.link, name = text_at(*query, 0), domain = text_at(*query, 1)] {
    return pellar_link::check_hostname_availability(*link, name, domain);
  };
  auto available = co_await link_job(state.pool, std::move(job));
  co_return available ? json_response(200, availability_json(*available)) : pellar_error_response(available.error());
}

runtime::Awaitable<Response> post_update(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [link = state.link] { return pellar_link::update_addresses_now(*link, now_seconds()); };
  auto updated = co_await link_job(state.pool, std::move(job));
  if (!updated) co_return pellar_error_response(updated.error());
  co_return co_await respond_with_link_status(*state.pool, state.link);
}

runtime::Awaitable<Response> put_ipv6(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto document = read_body(request, kRegisterIpv6Document);
  if (!document) co_return std::move(document.error());
  auto job = [link = state.link, on = std::get<bool>((*document)[0])] {
    return pellar_link::set_ipv6_registration(*link, on, now_seconds());
  };
  auto switched = co_await link_job(state.pool, std::move(job));
  if (!switched) co_return pellar_error_response(switched.error());
  co_return co_await respond_with_link_status(*state.pool, state.link);
}

runtime::Awaitable<Response> delete_ipv6(PellarRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [link = state.link] { return pellar_link::withdraw_ipv6_registration(*link, now_seconds()); };
  auto withdrawn = co_await link_job(state.pool, std::move(job));
  if (!withdrawn) co_return pellar_error_response(withdrawn.error());
  co_return co_await respond_with_link_status(*state.pool, state.link);
}

using Handler = runtime::Awaitable<Response> (*)(PellarRouteState, Request);

}  // namespace

std::string host_list_json(const pellar_link::HostList& list) {
  Ordered hosts = Ordered::array();
  const auto or_null = [](const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); };
  for (const auto& host : list.hosts) {
    Ordered item = Ordered::object();
    item["fqdn"] = host.fqdn;
    item["hostname"] = or_null(host.hostname);
    item["ipv4"] = or_null(host.ipv4);
    item["ipv6"] = or_null(host.ipv6);
    item["status"] = host.status;
    item["updatedAt"] = or_null(host.updated_at);
    hosts.push_back(std::move(item));
  }
  Ordered document = Ordered::object();
  document["hosts"] = std::move(hosts);
  document["limit"] = list.limit;
  return document.dump();
}

std::string domains_json(const pellar_link::DomainList& domains) {
  Ordered rule = Ordered::object();
  rule["min"] = domains.rule.min;
  rule["max"] = domains.rule.max;
  rule["pattern"] = domains.rule.pattern;
  rule["noDoubleHyphen"] = domains.rule.no_double_hyphen;
  Ordered document = Ordered::object();
  document["domains"] = domains.domains;
  document["rule"] = std::move(rule);
  return document.dump();
}

std::string availability_json(const pellar_link::Availability& availability) {
  Ordered document = Ordered::object();
  document["available"] = availability.available;
  document["reason"] = availability.reason ? Ordered(*availability.reason) : Ordered(nullptr);
  return document.dump();
}

http::Router pellar_admin_routes(PellarRouteState state) {
  struct Row {
    std::string_view suffix;
    std::string_view method;
    Handler handler;
  };
  const Row rows[] = {
      {"", "GET", get_status},
      {"/account", "PUT", put_account},
      {"/account", "DELETE", delete_account},
      {"/registration", "POST", post_registration},
      {"/registration", "DELETE", delete_registration},
      {"/hosts", "GET", get_hosts},
      {"/hosts", "POST", post_hosts},
      {"/host", "PUT", put_host},
      {"/domains", "GET", get_domains},
      {"/availability", "GET", get_availability},
      {"/update", "POST", post_update},
      {"/ipv6", "PUT", put_ipv6},
      {"/ipv6", "DELETE", delete_ipv6},
  };
  http::Router router;
  for (const auto& row : rows) {
    router.route(std::string(kPellarPath) + std::string(row.suffix), row.method,
                 [state, handler = row.handler](Request request) { return handler(state, std::move(request)); });
  }
  return router;
}

}  // namespace brellix::admin
