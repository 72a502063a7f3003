#include "channels/channel_policy.h"

#include <array>
#include <limits>

#include "persistence/accounts/hot_connections.h"

namespace brellix::channels {
namespace {

std::unexpected<ChannelError> fail(ChannelErrorKind kind, std::string detail = {}) {
  return std::unexpected(ChannelError(kind, std::move(detail)));
}

}  // namespace

LiveChannelPolicy::LiveChannelPolicy(const ChannelRuntimePolicy& policy,
                                     std::shared_ptr<std::atomic<bool>> leech_identity)
    : revision_(static_cast<std::uint64_t>(policy.revision)),
      public_bytes_(policy.max_channel_public_bytes),
      anonymous_cap_(policy.anonymous_user_cap),
      leech_identity_(leech_identity ? std::move(leech_identity)
                                     : std::make_shared<std::atomic<bool>>(policy.anonymous_leech_identity)) {}

std::expected<void, ChannelMembershipError> LiveChannelPolicy::adopt(const ChannelRuntimePolicy& policy) {
  auto held = revision_.lock();
  if (!held) return std::unexpected(ChannelMembershipError::LockPoisoned);
  const auto incoming = static_cast<std::uint64_t>(policy.revision);
  if (incoming >= **held) {
    public_bytes_.store(policy.max_channel_public_bytes, std::memory_order_relaxed);
    leech_identity_->store(policy.anonymous_leech_identity, std::memory_order_relaxed);
    anonymous_cap_.store(policy.anonymous_user_cap, std::memory_order_relaxed);
    **held = incoming;
  }
  return {};
}

std::expected<ChannelRuntimePolicy, ChannelError> load_channel_runtime_policy(
    const persistence::MainDatabase& database) {
  // Read at every channel join: a verified connection of the hot-path pool.
  auto connection = persistence::lease_main_connection(database);
  if (!connection) return fail(ChannelErrorKind::Persistence, persistence::describe(connection.error()));
  auto statement = (*connection)->prepare(
      "SELECT revision, allow_dynamic_create, max_channels_per_user, max_channels_total, "
      "max_channel_public_bytes, anonymous_leech_identity, anonymous_user_cap FROM channel_runtime_policy "
      "WHERE singleton = 1");
  if (!statement) return fail(ChannelErrorKind::Storage, statement.error().description());
  auto row = statement->step();
  if (!row) return fail(ChannelErrorKind::Storage, row.error().description());
  if (!*row) return fail(ChannelErrorKind::InvalidChannelPolicy);
  std::array<std::int64_t, 7> v{};
  for (int i = 0; i < 7; ++i) {
    auto value = statement->column_int64(i);
    if (!value) return fail(ChannelErrorKind::Storage, value.error().description());
    v[static_cast<std::size_t>(i)] = *value;
  }
  const auto in = [](std::int64_t x, std::int64_t lo, std::int64_t hi) { return x >= lo && x <= hi; };
  if (v[0] < 1 || !in(v[1], 0, 1) || !in(v[2], 0, 15) || !in(v[3], 0, 1023) || !in(v[4], 1, 65535) ||
      !in(v[5], 0, 1) || !in(v[6], 2, 65535)) {
    return fail(ChannelErrorKind::InvalidChannelPolicy);
  }
  ChannelRuntimePolicy policy;
  policy.revision = v[0];
  policy.allow_dynamic_create = v[1] == 1;
  policy.max_channels_per_user = static_cast<std::uint8_t>(v[2]);
  policy.max_channels_total = static_cast<std::uint16_t>(v[3]);
  policy.max_channel_public_bytes = static_cast<std::uint16_t>(v[4]);
  policy.anonymous_leech_identity = v[5] == 1;
  policy.anonymous_user_cap = static_cast<std::uint16_t>(v[6]);
  return policy;
}

std::expected<ChannelRuntimePolicy, ChannelError> update_channel_runtime_policy(
    const persistence::MainDatabase& database, std::uint64_t expected_revision, bool allow_dynamic_create,
    std::uint8_t max_channels_per_user, std::uint16_t max_channels_total,
    std::uint16_t max_channel_public_bytes) {
  if (expected_revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ChannelErrorKind::RevisionOverflow);
  }
  if (max_channels_per_user >= 16 || max_channels_total >= 1024 || max_channel_public_bytes == 0) {
    return fail(ChannelErrorKind::InvalidChannelPolicy);
  }
  std::int64_t next = 0;
  {
    auto connection = persistence::open_main_database(database);
    if (!connection) return fail(ChannelErrorKind::Persistence, persistence::describe(connection.error()));
    if (expected_revision >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(ChannelErrorKind::RevisionOverflow);
    }
    next = static_cast<std::int64_t>(expected_revision) + 1;
    auto statement = connection->prepare(
        "UPDATE channel_runtime_policy SET revision = ?1, allow_dynamic_create = ?2, max_channels_per_user = ?3, "
        "max_channels_total = ?4, max_channel_public_bytes = ?5 WHERE singleton = 1 AND revision = ?6");
    if (!statement) return fail(ChannelErrorKind::Storage, statement.error().description());
    const std::array<std::int64_t, 6> values{next, allow_dynamic_create ? 1 : 0, max_channels_per_user,
                                             max_channels_total, max_channel_public_bytes,
                                             static_cast<std::int64_t>(expected_revision)};
    for (int i = 0; i < 6; ++i) {
      if (auto b = statement->bind(i + 1, values[static_cast<std::size_t>(i)]); !b) {
        return fail(ChannelErrorKind::Storage, b.error().description());
      }
    }
    auto changed = statement->run();
    if (!changed) return fail(ChannelErrorKind::Storage, changed.error().description());
    if (*changed == 0) return fail(ChannelErrorKind::RevisionConflict);
  }
  auto loaded = load_channel_runtime_policy(database);
  if (!loaded) return std::unexpected(loaded.error());
  ChannelRuntimePolicy policy = *loaded;
  policy.revision = next;
  policy.allow_dynamic_create = allow_dynamic_create;
  policy.max_channels_per_user = max_channels_per_user;
  policy.max_channels_total = max_channels_total;
  policy.max_channel_public_bytes = max_channel_public_bytes;
  return policy;
}

}  // namespace brellix::channels
