#include "features/search/hash_query.h"

#include <unordered_map>
#include <utility>
#include <variant>

#include "features/consent/login_consent.h"
#include "features/search/share_query_starter.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/qeb/hash.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"
#include "shares/share_frames.h"
#include "shares/share_queries.h"

namespace brellix::features {

std::optional<ReplyStream> empty_hash_answer(const protocol::qeb::HashRoot& root, std::uint64_t max_payload) {
  auto frame = protocol::encode_typed_frame(9275, protocol::qeb::format_end_line(root, 0), max_payload);
  if (!frame) return std::nullopt;
  auto [sender, stream] = make_reply_stream(kSingleFrameStreamCapacity);
  if (!sender.put(std::move(*frame))) return std::nullopt;
  return std::move(stream);
}

runtime::Awaitable<std::optional<ReplyStream>> start_hash_query(CommandRuntime runtime,
                                                                ShareQueryGate gate,
                                                                std::shared_ptr<LocalShareQueryStarter> starter,
                                                                // kept alive by: the scheduler or the test that owns the pool
                                                                runtime::BlockingPool& pool, registry::SessionKey key,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding) {
  std::optional<ReplyStream> answer;
  auto parsed = protocol::qeb::parse_hash_request(payload.view());
  const auto* find = std::get_if<protocol::qeb::Find>(&parsed);
  std::optional<registry::SessionSnapshot> asker;
  if (find && runtime.registry) {
    auto snapshot = runtime.registry->snapshot_session(key);
    if (snapshot && *snapshot) asker = std::move(**snapshot);
  }
  if (asker) {
    const auto root = find->root;
    bool allowed = asker->identity().level > 0;
    if (allowed && starter && consent_document_of(runtime).enabled) {
      allowed = !co_await lacks_login_consent(runtime, pool, asker->identity().nick.str());
    }
    const bool paused = read_share_pause_state(runtime).search_paused;
    if (!starter || !allowed || paused) {
      answer = empty_hash_answer(root, runtime.max_payload);
    } else {
      switch (query_rate_exceeded(runtime, gate, key)) {
        case RateCheck::Poisoned:
          break;
        case RateCheck::Exceeded:
          answer = empty_hash_answer(root, runtime.max_payload);
          break;
        case RateCheck::Within: {
          auto [sender, stream] = make_reply_stream(kShareQueryStreamCapacity);
          starter->start_hash_query(std::move(sender),
                                    HashQueryInputs{key, std::move(*asker), root, encoding, runtime.max_payload,
                                                    read_search_limits(runtime)});
          answer = std::move(stream);
          break;
        }
      }
    }
  }
  co_return answer;
}

}  // namespace brellix::features

namespace brellix::features {

namespace {

constexpr std::uint16_t kHashResultType = 9275;

}  // namespace

runtime::Awaitable<std::uint64_t> run_qeb_hash_find(HashFindQuery query) {
  const HolderSources& sources = query.sources;
  const std::uint64_t cap = query.limits.default_results;
  const std::string requester_key = registry::name_key(query.requester_name);
  const std::string root_hex = protocol::qeb::format_hash_hex(query.root);
  HolderCache cache;
  std::uint64_t found = 0;
  std::uint64_t cursor = 0;
  bool stop = false;

  while (!stop && !query.results.is_closed() && found < cap) {
    const std::uint64_t asked = cap - found;
    auto job = [store = sources.store, root = query.root, owner = requester_key, cursor, asked] {
      return shares::find_shares_by_root(store, root, owner, cursor, asked);
    };
    auto page = co_await runtime::run_blocking(*sources.pool, std::move(job));
    if (!page) {
      observability::write_event_line("BRELLIX_QEB_HASH_FIND_WORKER_DEGRADED error={}",
                                      runtime::describe(page.error()));
      break;
    }
    if (!*page) {
      observability::write_event_line("BRELLIX_QEB_HASH_FIND_DEGRADED error={}", shares::describe(page->error()));
      break;
    }
    const shares::ShareSearchPage& rows = **page;
    for (const auto& row : rows.rows) {
      if (found >= cap || query.results.is_closed()) {
        stop = true;
        break;
      }
      auto holder = co_await resolve_share_holder(cache, sources, row);
      if (!holder || holder->name_key == requester_key) continue;
      const registry::HolderFacts& identity = *holder->holder;
      const auto holder_address = wire_ipv4(identity.peer_address);
      if (both_firewalled(query.facts, identity.data_port, holder_address)) continue;
      auto& count = cache.results_by_nick[identity.nick];
      if (query.limits.owner_result_cap_present && count >= query.limits.owner_result_cap) continue;
      shares::ResultEntry entry{row.filename.view(), row.size, row.bitrate.value_or(0), row.frequency.value_or(0),
                                row.duration.value_or(0)};
      shares::OwnerRecord owner{identity.nick, identity.client_info, holder_address, identity.link_speed,
                                std::nullopt};
      shares::SearchResultOptions options;
      options.asker_level = query.requester_level;
      options.encoding = query.encoding;
      options.max_payload = query.max_payload;
      auto frame = shares::encode_search_result_frame(kHashResultType, "result ", root_hex, entry, owner, options);
      if (!frame) {
        observability::write_event_line("BRELLIX_QEB_HASH_FIND_ROW_SKIPPED error={}", shares::describe(frame.error()));
        continue;
      }
      auto permit = co_await query.results.reserve();
      if (!permit) {
        stop = true;
        break;
      }
      if (is_session_live(*sources.registry, identity.key)) {
        std::move(*permit).send(std::move(*frame));
        ++count;
        ++found;
      }
    }
    const bool exhausted = rows.rows.size() < asked;
    if (stop || exhausted || !rows.next_cursor || *rows.next_cursor <= cursor) break;
    cursor = *rows.next_cursor;
  }

  protocol::Message end{kHashResultType, protocol::SharedBytes::copy_of(protocol::qeb::format_end_line(query.root, found))};
  auto end_frame = protocol::encode_frame(end, query.max_payload);
  if (!end_frame) {
    observability::write_event_line("BRELLIX_QEB_HASH_FIND_TERMINAL_DEGRADED error={}",
                                    protocol::describe(end_frame.error()));
  } else {
    (void)co_await send_final_result_frame(query.results, *sources.registry, query.requester_key,
                                           std::move(*end_frame));
  }
  co_return found;
}

}  // namespace brellix::features
