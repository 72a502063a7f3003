#include "registry/frame_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix::registry {
namespace {

using protocol::SharedBytes;

SharedBytes frame(std::string_view text) { return SharedBytes::copy_of(text); }

std::vector<std::string> texts_of(const FrameList& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.to_string());
  return out;
}

FrameList list_of(std::size_t count) {
  FrameList list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(frame("f" + std::to_string(i)));
  return list;
}

std::vector<std::string> expected_texts(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

// Lists of no frame, of the one frame kept in place and of several in a
// block of their own keep their frames, in order, through every copy, move
// and assignment, and a moved-from list is empty.
TEST(FrameList, KeepsItsFramesInOrderThroughCopiesAndMoves) {
  for (std::size_t count : {0u, 1u, 2u, 5u, 9u}) {
    SCOPED_TRACE(count);
    const auto want = expected_texts(count);
    FrameList original = list_of(count);
    EXPECT_EQ(texts_of(original), want);
    EXPECT_EQ(original.size(), count);
    EXPECT_EQ(original.capacity() == 1, count <= 1) << "one frame stays in place";

    FrameList copied(original);
    EXPECT_EQ(texts_of(copied), want);
    EXPECT_EQ(texts_of(original), want);
    if (count > 0) {
      EXPECT_TRUE(copied.front().shares_storage_with(original.front()));
    }

    FrameList moved(std::move(copied));
    EXPECT_EQ(texts_of(moved), want);
    EXPECT_TRUE(copied.empty());

    FrameList assigned = list_of(3);
    assigned = moved;
    EXPECT_EQ(texts_of(assigned), want);
    FrameList move_assigned = list_of(1);
    move_assigned = std::move(moved);
    EXPECT_EQ(texts_of(move_assigned), want);
    EXPECT_TRUE(moved.empty());

    // A moved-from list takes frames again.
    moved.push_back(frame("again"));
    EXPECT_EQ(texts_of(moved), std::vector<std::string>{"again"});
    EXPECT_EQ(move_assigned, original);
  }
}

// The vector-like additions: a list made from a vector, a list or a range
// of frames, inserted into at its end and in its middle, cleared and grown
// with one of its own frames, which the growth moves.
TEST(FrameList, AppendsAssignsAndGrowsFromItsOwnFrames) {
  std::vector<SharedBytes> vector{frame("a"), frame("b")};
  FrameList from_vector(vector);
  EXPECT_EQ(texts_of(from_vector), (std::vector<std::string>{"a", "b"}));
  FrameList from_moved_vector(std::move(vector));
  EXPECT_EQ(texts_of(from_moved_vector), (std::vector<std::string>{"a", "b"}));

  FrameList list{frame("x")};
  list.insert(list.end(), from_vector.begin(), from_vector.end());
  EXPECT_EQ(texts_of(list), (std::vector<std::string>{"x", "a", "b"}));
  EXPECT_EQ(list[2].to_string(), "b");

  FrameList middle{frame("p"), frame("q")};
  middle.insert(middle.begin() + 1, from_vector.begin(), from_vector.end());
  EXPECT_EQ(texts_of(middle), (std::vector<std::string>{"p", "a", "b", "q"}));

  list = FrameList(from_vector.begin(), from_vector.begin() + 1);
  EXPECT_EQ(texts_of(list), std::vector<std::string>{"a"});

  FrameList single{frame("only")};
  single.push_back(single.front());
  EXPECT_EQ(texts_of(single), (std::vector<std::string>{"only", "only"}));
  FrameList full = list_of(4);
  full.push_back(full.back());
  EXPECT_EQ(texts_of(full), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f3"}));

  full.clear();
  EXPECT_TRUE(full.empty());
  full.reserve(16);
  EXPECT_GE(full.capacity(), 16u);
  full.emplace_back(frame("after"));
  EXPECT_EQ(texts_of(full), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace brellix::registry
