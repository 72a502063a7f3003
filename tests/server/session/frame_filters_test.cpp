#include "session/frame_filters.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/frame.h"
#include "session/capabilities.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;

std::string frame_bytes(std::uint16_t type, std::string_view payload) {
  return protocol::encode_frame({type, SharedBytes::copy_of(payload)}, 65535)->to_string();
}

std::vector<std::pair<std::uint16_t, std::string>> frames_of(std::string_view bytes) {
  std::vector<std::pair<std::uint16_t, std::string>> frames;
  while (auto frame = protocol::split_frame(bytes)) frames.emplace_back(frame->message_type, frame->payload);
  return frames;
}

TEST(FilterOversizeFrames, DropsOversizeFramesAndReportsEachTypeOnce) {
  MessageTypeSet reported;
  auto bytes = SharedBytes::copy_of(frame_bytes(201, std::string(20, 'a')) + frame_bytes(404, "ok") +
                                    frame_bytes(201, std::string(30, 'b')) + frame_bytes(205, std::string(11, 'c')));
  ::testing::internal::CaptureStderr();
  auto filtered = filter_oversize_frames(bytes, 10, reported, "user=a ip=1.2.3.4");
  auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(filtered);
  EXPECT_EQ(frames_of(filtered->view()), (std::vector<std::pair<std::uint16_t, std::string>>{{404, "ok"}}));
  EXPECT_EQ(lines,
            "BRELLIX_FRAME_OVERSIZE_DROPPED user=a ip=1.2.3.4 message_type=201 payload_bytes=20 limit=10\n"
            "BRELLIX_FRAME_OVERSIZE_DROPPED user=a ip=1.2.3.4 message_type=205 payload_bytes=11 limit=10\n");
  // Another buffer with the same type: dropped without a line.
  ::testing::internal::CaptureStderr();
  auto only_oversize = filter_oversize_frames(SharedBytes::copy_of(frame_bytes(201, std::string(20, 'x'))), 10,
                                              reported, "user=a ip=1.2.3.4");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(only_oversize);
  EXPECT_TRUE(only_oversize->empty());
}

TEST(FilterOversizeFrames, FastPathAndTail) {
  MessageTypeSet reported;
  auto fine = SharedBytes::copy_of(frame_bytes(404, "fine"));
  EXPECT_FALSE(filter_oversize_frames(fine, 10, reported, "id"));
  ::testing::internal::CaptureStderr();
  auto with_tail = SharedBytes::copy_of(frame_bytes(404, "fine") + "\x05");
  EXPECT_FALSE(filter_oversize_frames(with_tail, 10, reported, "id"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_FRAME_UNPARSED_TAIL id bytes=1\n");
}

// The writer makes the identity text only when the guard says the filter
// has something to do: the guard must answer true for every buffer on which
// the filter writes a line or changes the bytes, and false otherwise.
TEST(FilterOversizeFrames, GuardAgreesWithTheFilter) {
  struct Case {
    std::string bytes;
    bool expected;
  };
  const Case cases[] = {
      {"", false},
      {frame_bytes(404, "fine"), false},
      {frame_bytes(404, "fine") + frame_bytes(201, std::string(10, 'a')), false},  // at the limit
      {frame_bytes(201, std::string(11, 'a')), true},
      {frame_bytes(404, "fine") + frame_bytes(205, std::string(40, 'b')) + frame_bytes(404, "x"), true},
      {frame_bytes(404, "fine") + "\x05", true},
      {"\x05\x00", true},
  };
  for (const auto& c : cases) {
    auto bytes = SharedBytes::copy_of(c.bytes);
    EXPECT_EQ(has_oversize_or_tail(bytes, 10), c.expected) << c.bytes.size() << " bytes";
    MessageTypeSet reported;
    ::testing::internal::CaptureStderr();
    bool changed = filter_oversize_frames(bytes, 10, reported, "id").has_value();
    bool wrote = !::testing::internal::GetCapturedStderr().empty();
    EXPECT_EQ(changed || wrote, c.expected) << c.bytes.size() << " bytes";
  }
}

TEST(CompressFrameRuns, RunsOfResultFramesBecomeContainers) {
  // 100 search results of 50 bytes each, limit 2048, threshold 512.
  std::string input;
  for (int i = 0; i < 100; ++i) input += frame_bytes(201, std::string(46, static_cast<char>('a' + i % 3)));
  auto packed = compress_frame_runs(SharedBytes::copy_of(input), 2048, 512);
  ASSERT_TRUE(packed);
  std::string unpacked;
  for (auto& [type, payload] : frames_of(packed->view())) {
    ASSERT_EQ(type, 9230);
    ASSERT_LE(payload.size(), 2048u);
    auto messages = unpack_compressed_container(payload, 2048);
    ASSERT_TRUE(messages);
    for (auto& m : *messages) unpacked += frame_bytes(m.message_type, m.payload.view());
  }
  EXPECT_EQ(unpacked, input);
  EXPECT_LT(packed->size(), input.size());
}

TEST(CompressFrameRuns, OtherFramesBreakRunsAndSmallRunsStay) {
  // One 300-byte result: under the threshold, unchanged.
  auto single = SharedBytes::copy_of(frame_bytes(201, std::string(296, 'a')));
  EXPECT_FALSE(compress_frame_runs(single, 2048, 512));

  std::string before;
  for (int i = 0; i < 20; ++i) before += frame_bytes(201, std::string(46, 'x'));
  std::string middle = frame_bytes(403, "#chan bob hi");
  std::string after;
  for (int i = 0; i < 20; ++i) after += frame_bytes(212, std::string(46, 'y'));
  auto packed = compress_frame_runs(SharedBytes::copy_of(before + middle + after), 2048, 512);
  ASSERT_TRUE(packed);
  auto frames = frames_of(packed->view());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, 9230);
  EXPECT_EQ(frames[1].first, 403);
  EXPECT_EQ(frames[1].second, "#chan bob hi");
  EXPECT_EQ(frames[2].first, 9230);
}

TEST(CompressibleTypes, ResultsAndHashLines) {
  for (std::uint16_t type : {201, 202, 212, 213, 9275}) EXPECT_TRUE(is_compressible_type(type));
  for (std::uint16_t type : {200, 203, 211, 403, 9276}) EXPECT_FALSE(is_compressible_type(type));
}

}  // namespace
}  // namespace brellix::session
