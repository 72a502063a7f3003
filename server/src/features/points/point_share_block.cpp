#include "features/points/point_share_block.h"

#include <limits>

#include "features/accounts/accounts.h"
#include "features/points/share_totals.h"
#include "persistence/accounts/friends.h"
#include "points/point_repository.h"
#include "registry/name_keys.h"
#include "registry/session_registry.h"

namespace brellix::features {
namespace {

using Kind = PointBlockDecision::Kind;

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

}  // namespace

PointBlockDecision decide_point_share_block(const settings::PointBlockSettings& block, ShareTotals shared) {
  PointBlockDecision decision;
  const auto& count = block.share_count;
  const auto& size = block.share_size;
  const std::uint64_t required_megabytes =
      size.unit == settings::PointSizeUnit::Gb ? saturating_multiply(size.value, 1024) : size.value;
  const std::uint64_t required_bytes = saturating_multiply(required_megabytes, std::uint64_t{1} << 20);
  const bool files_short = count.enabled && shared.files < count.value;
  const bool size_short = size.enabled && shared.bytes < required_bytes;

  if (!count.enabled && !size.enabled) {
    decision.kind = Kind::NotBlocked;
  } else if (!size.enabled) {
    decision.kind = files_short ? Kind::BlockedFiles : Kind::NotBlocked;
  } else if (block.combination == settings::PointBlockCombination::Or) {
    decision.kind = files_short ? Kind::BlockedFiles : size_short ? Kind::BlockedSize : Kind::NotBlocked;
  } else if (count.enabled) {
    decision.kind = files_short && size_short ? Kind::BlockedBoth : Kind::NotBlocked;
  } else {
    decision.kind = size_short ? Kind::BlockedSize : Kind::NotBlocked;
  }
  if (decision.blocked()) {
    decision.shared_files = shared.files;
    decision.required_files = count.value;
    decision.shared_megabytes = shared.bytes >> 20;
    decision.required_megabytes = required_megabytes;
  }
  return decision;
}

std::optional<PointBlockDecision> point_share_block_now(const features::CommandRuntime& runtime,
                                                        PointBlockSelector selector) {
  if (!runtime.database) return PointBlockDecision{};
  if (!runtime.login_auth || !runtime.registry) return PointBlockDecision{Kind::Undecided};
  auto copy = points::cached_points_settings(*runtime.database);
  if (!copy) return std::nullopt;
  if (!copy->settings.enabled) return PointBlockDecision{};
  const auto& block =
      selector == PointBlockSelector::SearchBlock ? copy->settings.search_block : copy->settings.browse_queue_block;
  if (!block.share_count.enabled && !block.share_size.enabled) return PointBlockDecision{};
  return std::nullopt;
}

runtime::Awaitable<PointBlockDecision> check_point_share_block(features::CommandRuntime runtime,
                                                               registry::SessionKey key, PointBlockSelector selector,
                                                               std::optional<std::string> exempt_name,
                                                               ShareTotalsReader* shares) {
  const PointBlockDecision undecided{Kind::Undecided};
  if (auto known = point_share_block_now(runtime, selector)) co_return *known;
  std::optional<settings::PointSettings> settings;
  if (auto copy = points::cached_points_settings(*runtime.database)) {
    settings = copy->settings;
  } else {
    auto read_settings = [database = runtime.database]() -> registry::StoreResult<std::optional<settings::PointSettings>> {
      auto read = points::read_points_settings(*database);
      if (!read) return std::optional<settings::PointSettings>();
      return std::optional<settings::PointSettings>(std::move(read->settings));
    };
    auto read = co_await runtime.login_auth->run_store_call(std::move(read_settings));
    if (!read || !*read) co_return undecided;
    settings = std::move(**read);
  }
  if (!settings->enabled) co_return PointBlockDecision{};
  const auto& block = selector == PointBlockSelector::SearchBlock ? settings->search_block : settings->browse_queue_block;
  // No threshold to fall short of: nothing about the user can block, so
  // nothing about the user is read.
  if (!block.share_count.enabled && !block.share_size.enabled) co_return PointBlockDecision{};

  auto brief = runtime.registry->summarize_session(key);
  if (!brief || !*brief) co_return undecided;
  if ((*brief)->level >= registry::kLevelModerator) co_return PointBlockDecision{};
  const std::string nick = (*brief)->nick;
  if (registry::name_keys_equal(exempt_name, nick)) co_return PointBlockDecision{};

  auto account = co_await features::lookup_registered_account(runtime, nick);
  if (!account) co_return undecided;
  if (*account) {
    auto read_friend = [database = runtime.database, id = (*account)->id]() -> registry::StoreResult<std::optional<bool>> {
      auto found = persistence::is_friend_account(*database, id);
      if (!found) return std::optional<bool>();
      return std::optional<bool>(*found);
    };
    auto is_friend = co_await runtime.login_auth->run_quick_store_call(std::move(read_friend));
    if (!is_friend || !*is_friend) co_return undecided;
    if (**is_friend) co_return PointBlockDecision{};
  }
  if (!shares) co_return undecided;
  auto totals = co_await shares->read_user_share_totals(key);
  if (!totals) co_return undecided;
  co_return decide_point_share_block(block, *totals);
}

runtime::Awaitable<std::optional<RemoteSearchShortfall>> check_remote_search_block(features::CommandRuntime runtime,
                                                                                   std::string nick,
                                                                                   std::uint64_t level,
                                                                                   std::uint64_t shared_files) {
  if (!runtime.database || !runtime.login_auth || level >= registry::kLevelModerator) co_return std::nullopt;
  std::optional<settings::PointSettings> settings;
  if (auto copy = points::cached_points_settings(*runtime.database)) {
    settings = copy->settings;
  } else {
    auto read_settings = [database = runtime.database]() -> registry::StoreResult<std::optional<settings::PointSettings>> {
      auto read = points::read_points_settings(*database);
      if (!read) return std::optional<settings::PointSettings>();
      return std::optional<settings::PointSettings>(std::move(read->settings));
    };
    auto read = co_await runtime.login_auth->run_store_call(std::move(read_settings));
    if (!read || !*read) co_return std::nullopt;
    settings = std::move(**read);
  }
  const auto& rule = settings->search_block.share_count;
  if (!settings->enabled || !rule.enabled || shared_files >= rule.value) co_return std::nullopt;
  const RemoteSearchShortfall blocked{shared_files, rule.value};
  auto account = co_await features::lookup_registered_account(runtime, nick);
  if (!account) co_return std::nullopt;
  if (!*account) co_return blocked;
  auto read_friend = [database = runtime.database, id = (*account)->id]() -> registry::StoreResult<std::optional<bool>> {
    auto found = persistence::is_friend_account(*database, id);
    if (!found) return std::optional<bool>();
    return std::optional<bool>(*found);
  };
  auto is_friend = co_await runtime.login_auth->run_store_call(std::move(read_friend));
  if (!is_friend || !*is_friend || **is_friend) co_return std::nullopt;
  co_return blocked;
}

}  // namespace brellix::features
