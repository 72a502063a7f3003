// Wire-protocol throughput: frame decode and encode at three payload sizes,
// the field splitter, the search grammar and the CP932 codec on Japanese
// text. Figures are per core (each benchmark runs on one thread).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "encoding/cp932.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/search_query.h"

namespace brellix::protocol {
namespace {

std::string frame_bytes(std::uint16_t type, std::size_t payload_size) {
  std::string out{static_cast<char>(payload_size & 0xFF), static_cast<char>(payload_size >> 8),
                  static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  out.append(payload_size, 'p');
  return out;
}

// A session's reads: the stream arrives in 8 KiB pieces and every frame is
// taken out, looked at and dropped.
void BM_FrameDecode(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  std::string stream;
  std::size_t frames = 0;
  while (stream.size() < 256 * 1024) {
    stream += frame_bytes(205, payload_size);
    ++frames;
  }
  for (auto _ : state) {
    auto decoder = FrameDecoder::create(65535, 65539 + 8192);
    std::uint64_t seen = 0;
    for (std::size_t at = 0; at < stream.size(); at += 8192) {
      if (!decoder->push(std::string_view(stream).substr(at, 8192))) break;
      for (;;) {
        auto next = decoder->next();
        if (!next || !*next) break;
        seen += (*next)->payload.size();
      }
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameDecode)->Arg(16)->Arg(200)->Arg(4096);

void BM_FrameEncode(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const Message message{205, SharedBytes::copy_of(std::string(payload_size, 'p'))};
  for (auto _ : state) {
    auto frame = encode_frame(message, 65535);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload_size + 4)));
}
BENCHMARK(BM_FrameEncode)->Arg(16)->Arg(200)->Arg(4096);

// A share request (type 100) with a quoted path.
constexpr std::string_view kSharePayload =
    "\"C:\\Music\\Some Artist\\Some Album\\01 - A Song With A Long Name.mp3\" "
    "5234567 0123456789abcdef0123456789abcdef 192 44100 241";

void BM_SplitFields(benchmark::State& state) {
  for (auto _ : state) {
    auto fields = split_fields(kSharePayload);
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSharePayload.size()));
}
BENCHMARK(BM_SplitFields);

void BM_ParseSearchQuery(benchmark::State& state) {
  constexpr std::string_view kQuery =
      "FILENAME CONTAINS \"some artist song\" MAX_RESULTS 100 BITRATE \"AT LEAST\" \"128\" "
      "LINESPEED \"AT LEAST\" 5 SIZE \"AT BEST\" \"10000000\"";
  for (auto _ : state) {
    auto clauses = parse_search_query(kQuery);
    benchmark::DoNotOptimize(clauses);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuery.size()));
}
BENCHMARK(BM_ParseSearchQuery);

// Japanese text of the kind channel lines and file names carry: kanji,
// hiragana, katakana, half-width katakana and ASCII.
std::string japanese_text() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9"
            "\xe3\x83\x88 \xef\xbd\xb1\xef\xbd\xb2 mp3 ";
  }
  return text;
}

void BM_EncodeCp932(benchmark::State& state) {
  const std::string text = japanese_text();
  for (auto _ : state) {
    auto bytes = encoding::encode_cp932(text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeCp932);

void BM_DecodeCp932(benchmark::State& state) {
  const std::string bytes = *encoding::encode_cp932(japanese_text());
  for (auto _ : state) {
    auto text = encoding::decode_cp932(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeCp932);

}  // namespace
}  // namespace brellix::protocol
