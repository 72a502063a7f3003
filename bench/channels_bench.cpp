// Channel fan-out: one public text to every member of a channel whose members
// are split between CP932 and UTF-8 terminals, and join/part churn on a
// populated channel. Items are deliveries (queued frames) per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "channels/channel_join.h"
#include "channels/channel_leave.h"
#include "channels/channel_text.h"
#include "registry/terminal_egress.h"
#include "runtime/watch.h"

namespace brellix::channels {
namespace {

constexpr std::size_t kQueueCapacity = 256;

struct BenchMember {
  ChannelMember member;
  std::unique_ptr<registry::OutboundReceiver> receiver;
  std::unique_ptr<runtime::WatchReceiver<bool>> close;
};

BenchMember make_member(std::uint32_t id, protocol::Encoding encoding) {
  auto [egress, receiver, egress_close, egress_closed] =
      registry::make_terminal_egress(registry::OutboundLimits::without_byte_limit(kQueueCapacity));
  auto [signal, watch] = runtime::make_watch<bool>(false);
  BenchMember m;
  m.receiver = std::make_unique<registry::OutboundReceiver>(std::move(receiver));
  m.close = std::make_unique<runtime::WatchReceiver<bool>>(std::move(watch));
  m.member.level = 1;
  m.member.nickname = "user" + std::to_string(id);
  m.member.share_count = id;
  m.member.encoding = encoding;
  m.member.session_key.session_id.bytes[0] = static_cast<std::uint8_t>(id);
  m.member.session_key.session_id.bytes[1] = static_cast<std::uint8_t>(id >> 8);
  m.member.session_key.session_id.bytes[2] = static_cast<std::uint8_t>(id >> 16);
  m.member.session_key.generation = 1;
  m.member.egress = std::make_shared<const MemberEgress>(MemberEgress{std::move(egress), std::move(signal)});
  return m;
}

struct Populated {
  ChannelContext context = new_channel_context(65535, settings::ProtocolLocale::En);
  RegisteredChannelSnapshot snapshot;
  ChannelRuntimePolicy policy{1, true, 15, 1023, 8192, true, 1000};
  std::vector<BenchMember> members;

  explicit Populated(std::size_t count) {
    policy.max_channels_per_user = 15;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      members.push_back(make_member(static_cast<std::uint32_t>(i + 1), protocol::text_encoding(i % 2 == 1)));
      auto& m = members.back().member;
      (void)register_channel_session(context, m.session_key);
      (void)join_channel(context, snapshot, policy, JoinRequest{"#bench", &m, false, "srv", true, false});
      if (i == 0) {
        auto state = context.registry->lock();
        (*state)->channels.at("#bench").member_limit = 65535;
      }
    }
    drain();
  }
  void drain() {
    for (auto& m : members) {
      while (m.receiver->try_receive()) {
      }
    }
  }
};

void BM_ChannelTextFanOut(benchmark::State& state) {
  Populated channel(static_cast<std::size_t>(state.range(0)));
  const std::string text = "hello everybody, this is a channel text of ordinary length";
  const std::string relay = "#bench " + text;
  const LocalChannelText input{channel.members[0].member.session_key, "#bench", text, relay, protocol::Encoding::Cp932, 8192, false};
  std::int64_t since_drain = 0;
  for (auto _ : state) {
    auto delivered = deliver_channel_text(channel.context, input, false);
    benchmark::DoNotOptimize(delivered);
    if (++since_drain == static_cast<std::int64_t>(kQueueCapacity) - 1) {
      state.PauseTiming();
      channel.drain();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelTextFanOut)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One join and one part of a further member on a channel of 1,000 members.
void BM_ChannelJoinPartChurn(benchmark::State& state) {
  Populated channel(1000);
  auto visitor = make_member(1'000'000, protocol::Encoding::Cp932);
  (void)register_channel_session(channel.context, visitor.member.session_key);
  std::int64_t since_drain = 0;
  for (auto _ : state) {
    auto joined = join_channel(channel.context, channel.snapshot, channel.policy,
                               JoinRequest{"#bench", &visitor.member, false, "srv", true, false});
    if (joined && std::holds_alternative<JoinedChannel>(*joined)) {
      deliver_member_frames(std::move(std::get<JoinedChannel>(*joined).deliveries),
                            ChannelNotificationKind::ChannelMembership);
    }
    auto parted = part_channel(channel.context, visitor.member.session_key, "#bench", protocol::Encoding::Cp932, true);
    if (parted) deliver_member_frames(std::move(parted->deliveries), ChannelNotificationKind::ChannelMembership);
    if (since_drain += 2; since_drain >= static_cast<std::int64_t>(kQueueCapacity) - 2) {
      state.PauseTiming();
      channel.drain();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ChannelJoinPartChurn)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix::channels
