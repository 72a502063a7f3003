#include "features/search/hash_query.h"

#include <variant>

#include "features/consent/login_consent.h"
#include "protocol/frame.h"
#include "registry/session_registry.h"
#include "settings/store/settings_control.h"

namespace brellix::effects {

std::optional<ReplyStream> empty_hash_answer(const protocol::qeb::HashRoot& root, std::uint64_t max_payload) {
  auto frame = protocol::encode_typed_frame(9275, protocol::qeb::format_end_line(root, 0), max_payload);
  if (!frame) return std::nullopt;
  auto [sender, stream] = make_reply_stream(kSingleFrameStreamCapacity);
  if (!sender.put(std::move(*frame))) return std::nullopt;
  return std::move(stream);
}

runtime::Awaitable<std::optional<ReplyStream>> start_hash_query(CommandRuntime runtime,
                                                                ShareQueryGate gate,
                                                                std::shared_ptr<HashQueryStarter> starter,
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
      allowed = !co_await lacks_login_consent(runtime, pool, asker->identity().nick);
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

}  // namespace brellix::effects
