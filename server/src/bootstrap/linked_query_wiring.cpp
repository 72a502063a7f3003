#include "bootstrap/linked_query_wiring.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "features/points/point_share_block.h"
#include "features/search/linked_share_service.h"
#include "features/search/query_gate.h"
#include "features/search/share_replies.h"
#include "features/sharing/share_step.h"
#include "protocol/share_request.h"
#include "registry/session_key.h"
#include "settings/store/settings_control.h"

namespace brellix::bootstrap {

namespace {

constexpr std::uint16_t kSearchType = 200;
constexpr std::uint16_t kBrowseType = 211;

// What the serving callbacks share: the runtime and the gate's parts, with
// the starter held weakly (its task set goes with the command side).
struct LocalQueries {
  features::CommandRuntime runtime;
  features::ShareQueryGate gate;  // without its starter
  std::weak_ptr<features::ShareQueryStarter> starter;

  // A linked server's user asks for `text` as a search (200) or a browse of
  // that user (211); none when it does not parse or cannot start.
  std::optional<features::ResultQueueReceiver> begin(const registry::RemoteUserRecord& requester,
                                                      std::uint16_t type, std::string_view text) const {
    return begin_named(requester.nick, type, text);
  }

  // The same for a requester known only by name (a guild peer's user),
  // who searches and browses as User.
  std::optional<features::ResultQueueReceiver> begin_named(std::string_view requester, std::uint16_t type,
                                                            std::string_view text) const {
    features::ShareQueryGate live = gate;
    live.starter = starter.lock();
    if (!live.starter) return std::nullopt;
    protocol::Message message{type, protocol::SharedBytes::copy_of(text)};
    auto request = protocol::parse_share_request_checked(message);
    if (!request) return std::nullopt;
    return features::begin_linked_share_query(runtime, live, requester, {}, std::move(message),
                                             std::move(*request));
  }
};

// A user of a linked server shares `extra_count` files, as its record says.
runtime::Awaitable<std::optional<features::RemoteSearchBlock>> remote_search_block(features::CommandRuntime runtime,
                                                                                   registry::RemoteUserRecord requester) {
  const std::string server_name = runtime.server_name;
  auto checking = features::check_remote_search_block(std::move(runtime), requester.nick,
                                                      requester.level, requester.status_figure_3);
  auto shortfall = co_await std::move(checking);
  if (!shortfall) co_return std::nullopt;
  co_return features::RemoteSearchBlock{server_name, shortfall->shared_files, shortfall->required_files};
}

}  // namespace

std::shared_ptr<features::LinkedShareQueryService> start_linked_share_queries(LinkedQueryInputs inputs) {
  auto local = std::make_shared<LocalQueries>();
  local->runtime = features::clone_command_runtime(inputs.commands->runtime);
  local->gate = inputs.commands->query_gate;
  // The gate's own starter is the local one: a linked server's query never
  // takes the way back to the links.
  local->starter = local->gate.starter;
  local->gate.starter.reset();

  features::LinkedServing serving{.context = std::move(inputs.context)};
  serving.start_local_search = [local](const registry::RemoteUserRecord& requester, std::string_view query) {
    return local->begin(requester, kSearchType, query);
  };
  serving.start_local_browse = [local](const registry::RemoteUserRecord& requester, std::string_view target) {
    return local->begin(requester, kBrowseType, target);
  };
  serving.start_guild_search = [local](std::string_view requester, std::string_view query) {
    return local->begin_named(requester, kSearchType, query);
  };
  serving.start_guild_browse = [local](std::string_view requester, std::string_view target) {
    return local->begin_named(requester, kBrowseType, target);
  };
  serving.search_block = [local](registry::RemoteUserRecord requester) {
    return remote_search_block(features::clone_command_runtime(local->runtime), std::move(requester));
  };
  if (auto control = inputs.settings_control) {
    std::weak_ptr<settings::OpenNapSettingsControl> weak = control;
    serving.sharing_paused = [weak] {
      auto settings = weak.lock();
      return settings && settings->share_limits.lock_ignoring_poison()->search_paused;
    };
    serving.remote_search_enabled = [weak] {
      auto settings = weak.lock();
      if (!settings) return true;
      auto limits = settings->search_limits.read();
      // A poisoned cell reads as the defaults, which search remotely.
      return !limits || (**limits).remote_search_enabled;
    };
    serving.remote_search_max_results = [weak] {
      auto settings = weak.lock();
      if (!settings) return std::uint64_t{10000};
      auto limits = settings->search_limits.read();
      return limits ? (**limits).remote_search_max_results : settings::SearchLimits{}.remote_search_max_results;
    };
    serving.remote_browse_max_results = [weak]() -> std::optional<std::uint32_t> {
      auto settings = weak.lock();
      if (!settings) return std::nullopt;
      auto limits = settings->search_limits.read();
      if (!limits || !(**limits).remote_browse_cap_present) return std::nullopt;
      return static_cast<std::uint32_t>(std::min<std::uint64_t>((**limits).remote_browse_cap, UINT32_MAX));
    };
  }
  return std::make_shared<features::LinkedShareQueryService>(std::move(serving), *inputs.clock, inputs.executor);
}

}  // namespace brellix::bootstrap
