// Cost of the link wire codecs on their hot paths: the 8013 user record
// written and read per dialect, the brellix-ext1 rewrite of a 21-field 8012
// for each dialect, packing 4,091 bytes of frames into an 8016 container
// and unpacking a full one, and the 8000 login parse.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "links/codec/link_container.h"
#include "links/codec/link_extension.h"
#include "links/codec/link_frames.h"
#include "links/codec/link_login.h"
#include "links/codec/user_records.h"

namespace brellix {
namespace {

using links::LinkDialect;

links::LinkUserSnapshot bench_user() {
  links::LinkUserSnapshot user;
  user.nick = "benchmark_user";
  user.client = "client 1.0";
  user.ipv4 = 16777343;
  user.password = links::WipedBytes({'p', 'a', 's', 's', 'w', 'o', 'r', 'd'});
  user.counters = {10, 20, 30, 40};
  user.signed_counters = {-1, -1};
  user.data_port = 6699;
  user.route_id = 1234;
  user.point_balance = 500;
  user.extension.code = 1;
  user.extension.ipv6 = std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return user;
}

void BM_EncodeUserSync(benchmark::State& state) {
  const auto dialect = static_cast<LinkDialect>(state.range(0));
  const auto user = bench_user();
  for (auto _ : state) benchmark::DoNotOptimize(links::encode_user_sync(user, nullptr, nullptr, dialect));
  state.SetLabel(std::string(links::link_dialect_name(dialect)));
}
BENCHMARK(BM_EncodeUserSync)->DenseRange(0, 3);

void BM_DecodeUserSync(benchmark::State& state) {
  const auto dialect = static_cast<LinkDialect>(state.range(0));
  const auto message = *links::encode_user_sync(bench_user(), nullptr, nullptr, dialect);
  for (auto _ : state) benchmark::DoNotOptimize(links::decode_user_sync(message, links::LinkTextMode::Cp932, dialect));
  state.SetLabel(std::string(links::link_dialect_name(dialect)));
}
BENCHMARK(BM_DecodeUserSync)->DenseRange(0, 3);

void BM_AdaptExtendedUserRecord(benchmark::State& state) {
  const auto target = static_cast<LinkDialect>(state.range(0));
  auto message = *links::encode_user_sync(bench_user(), nullptr, nullptr, LinkDialect::Brellix);
  message.message_type = 8012;
  for (auto _ : state) {
    benchmark::DoNotOptimize(links::adapt_link_message(LinkDialect::Brellix, target, message, false));
  }
  state.SetLabel(std::string(links::link_dialect_name(target)));
}
BENCHMARK(BM_AdaptExtendedUserRecord)->DenseRange(0, 3);

// 4,091 bytes of big-endian 8013 frames like the synchronisation sends.
std::string container_input() {
  const auto message = *links::encode_user_sync(bench_user(), nullptr, nullptr, LinkDialect::Brellix);
  const std::string frame = links::encode_link_frame(message, 65535, true)->to_string();
  std::string frames;
  while (frames.size() + frame.size() <= links::kMaxContainerInput) frames += frame;
  // Top up to exactly 4,091 bytes with one last frame of the remaining size.
  const std::size_t rest = links::kMaxContainerInput - frames.size();
  if (rest >= 4) {
    frames += links::encode_link_frame(protocol::Message{8013, protocol::SharedBytes::copy_of(std::string(rest - 4, 'x'))},
                                       65535, true)
                  ->to_string();
  }
  return frames;
}

void BM_CompressLinkFrames(benchmark::State& state) {
  const std::string frames = container_input();
  for (auto _ : state) benchmark::DoNotOptimize(links::compress_link_frames(frames, 65535));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_CompressLinkFrames);

void BM_UnpackLinkContainer(benchmark::State& state) {
  const std::string payload = links::compress_link_frames(container_input(), 65535)->to_string().substr(4);
  for (auto _ : state) benchmark::DoNotOptimize(links::unpack_link_container(payload, 65535));
}
BENCHMARK(BM_UnpackLinkContainer);

void BM_ParseLinkLogin(benchmark::State& state) {
  const protocol::Message login{
      8000, protocol::SharedBytes::copy_of("hub.example 8888 \"Brellix Server 1.1.6\" 19 1234 hub \"\" hub \"17 99 1234 4000\"")};
  for (auto _ : state) benchmark::DoNotOptimize(links::parse_link_login(login));
}
BENCHMARK(BM_ParseLinkLogin);

}  // namespace
}  // namespace brellix
