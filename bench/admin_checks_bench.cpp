// Administration service, checks and rows: certificate validations per
// second (P-256 and RSA 2048 chains), generated-password derivations, the
// online-user rows of 10,000 terminals (build, merge, sort) and one family
// PUT through the revision layer with its internal GET and PUT.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "admin/errors.h"
#include "admin/settings/family_revision.h"
#include "admin/users/generated_password.h"
#include "admin/http/router.h"
#include "admin/users/online_rows.h"
#include "admin_https/tls/certificate_validation.h"
#include "runtime/scheduler.h"
#include "settings/store/family_fingerprint.h"
#include "server/admin_https/certificate_builder.h"

namespace brellix {
namespace {

void admin_certificate_validation(benchmark::State& state) {
  const auto kind = state.range(0) == 0 ? admin_https::testing::KeyKind::P256 : admin_https::testing::KeyKind::Rsa2048;
  const auto chain = admin_https::testing::make_chain(admin_https::testing::CertificateSpec{}, kind);
  for (auto _ : state) {
    auto validated = admin_https::tls::validate_admin_certificate(chain.pem, chain.key, "admin.example.net",
                                                                 1'800'000'000);
    if (!validated) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(validated);
  }
  state.SetLabel(state.range(0) == 0 ? "P-256 chain" : "RSA 2048 chain");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(admin_certificate_validation)->Arg(0)->Arg(1);

void admin_generated_password(benchmark::State& state) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto password = admin::derive_generated_password(secret, "User" + std::to_string(n++));
    benchmark::DoNotOptimize(password);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(admin_generated_password);

std::vector<registry::SessionSummary> terminals(std::size_t count) {
  std::vector<registry::SessionSummary> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    registry::SessionSummary s;
    s.nick = "User" + std::to_string(i / 2);  // two terminals per user
    // "iiiiiiii-0000-4000-8000-iiiiiiiiiiii" with i in hex.
    for (int b = 0; b < 4; ++b) s.session_id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
    s.session_id.bytes[6] = 0x40;
    s.session_id.bytes[8] = 0x80;
    for (int b = 0; b < 6; ++b) s.session_id.bytes[10 + b] = static_cast<std::uint8_t>(i >> (8 * (5 - b)));
    s.level = static_cast<registry::UserLevel>(i % 6);
    s.client_info = i % 3 ? "WinMX 3.31" : "Napster 2.0";
    s.link_speed = static_cast<std::uint8_t>(i % 11);
    s.peer_address = registry::PeerAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                               static_cast<std::uint8_t>(i));
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.nick.view() < b.nick.view(); });
  return out;
}

void admin_online_rows_10k(benchmark::State& state) {
  const auto summaries = terminals(10'000);
  std::vector<std::uint64_t> counts(summaries.size());
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = i * 37 % 1000;
  registry::NameMap<bool> muzzled(0, registry::KeyedHash());
  const admin::OnlineRowContext context{{"Leech", "User", "Moderator", "Admin", "Elite", "Console"},
                                                    "home.example"};
  for (auto _ : state) {
    std::vector<admin::OnlineUserRow> rows;
    admin::build_online_user_row(summaries, counts, muzzled, context, rows);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ordering_key < b.ordering_key; });
    auto merged = admin::merge_terminal_rows(std::move(rows));
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(admin_online_rows_10k)->Unit(benchmark::kMillisecond);

// One page over a section: GET answers the section revision, PUT checks it.
void admin_family_put(benchmark::State& state) {
  struct Page {
    std::mutex mutex;
    std::uint64_t revision = 1;
    int value = 0;
  };
  auto page = std::make_shared<Page>();
  constexpr std::string_view kPath = "/api/v1/admin/settings/login";
  auto router = std::make_shared<admin::http::Router>();
  router->route(kPath, "GET", [page](admin::http::Request) -> runtime::Awaitable<admin::http::Response> {
    std::lock_guard lock(page->mutex);
    co_return admin::http::text_response(200, "application/json",
                                         nlohmann::json{{"revision", page->revision}, {"value", page->value}}.dump());
  });
  router->route(kPath, "PUT", [page](admin::http::Request request) -> runtime::Awaitable<admin::http::Response> {
    std::lock_guard lock(page->mutex);
    if (admin::parse_if_match_revision(request.headers) != page->revision) {
      co_return admin::error_response(412, "revision_conflict");
    }
    page->value = nlohmann::json::parse(request.body)["value"].get<int>();
    ++page->revision;
    co_return admin::http::text_response(200, "application/json",
                                         nlohmann::json{{"revision", page->revision}, {"value", page->value}}.dump());
  });
  std::shared_ptr<const admin::http::Router> shared = router;
  auto layer = admin::family_revision_layer(
      [shared](admin::http::Request request) { return shared->dispatch(std::move(request)); });
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  std::uint64_t family = 0;
  {
    std::lock_guard lock(page->mutex);
    family = settings::family_document_fingerprint(nlohmann::json{{"revision", 0}, {"value", page->value}});
  }
  int value = 0;
  for (auto _ : state) {
    admin::http::Request request;
    request.method = "PUT";
    request.target = std::string(kPath);
    request.headers.add("If-Match", std::to_string(family));
    request.body = nlohmann::json{{"value", ++value}}.dump();
    auto answer = scheduler.block_on(layer(std::move(request)));
    if (!answer || answer->status != 200) {
      state.SkipWithError("the replacement failed");
      break;
    }
    family = nlohmann::json::parse(answer->body)["revision"].get<std::uint64_t>();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(admin_family_put)->UseRealTime();

}  // namespace
}  // namespace brellix
