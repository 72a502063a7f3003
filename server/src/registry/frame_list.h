// The encoded frames of one queued item. Nearly every item carries one
// frame (a channel line, a private message, a notice), and every member a
// channel line reaches gets an item of its own: the first frame is kept in
// place, so such an item takes no block for its list. A second frame moves
// the list to a block of its own, which it keeps from then on.
// Reads as a vector of frames: an addition may move every frame, as a
// vector's may.
// Not synchronised: one owner at a time, as a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "protocol/shared_bytes.h"

namespace brellix::registry {

class FrameList {
 public:
  using value_type = protocol::SharedBytes;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  FrameList() noexcept {}
  FrameList(std::initializer_list<value_type> frames) { append(frames.begin(), frames.end()); }
  template <std::input_iterator It>
  FrameList(It first, It last) {
    append(first, last);
  }
  // From a vector of frames, as the lists were before (a list built
  // elsewhere is taken over frame by frame).
  FrameList(const std::vector<value_type>& frames) { append(frames.begin(), frames.end()); }  // NOLINT: implicit
  FrameList(std::vector<value_type>&& frames) {  // NOLINT: implicit
    reserve(frames.size());
    for (auto& frame : frames) push_back(std::move(frame));
  }
  FrameList(const FrameList& other) { append(other.begin(), other.end()); }
  FrameList(FrameList&& other) noexcept { take(other); }
  FrameList& operator=(const FrameList& other) {
    if (this != &other) {
      clear();
      append(other.begin(), other.end());
    }
    return *this;
  }
  FrameList& operator=(FrameList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~FrameList() { release(); }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_type capacity() const { return in_place() ? 1 : room_.capacity; }

  pointer data() { return in_place() ? &one_ : room_.frames; }
  const_pointer data() const { return in_place() ? &one_ : room_.frames; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reference operator[](size_type i) { return data()[i]; }
  const_reference operator[](size_type i) const { return data()[i]; }
  reference front() { return data()[0]; }
  const_reference front() const { return data()[0]; }
  reference back() { return data()[size_ - 1]; }
  const_reference back() const { return data()[size_ - 1]; }

  void reserve(size_type wanted) {
    if (wanted > capacity()) move_to_room(wanted);
  }
  void push_back(const value_type& frame) { emplace_back(frame); }
  void push_back(value_type&& frame) { emplace_back(std::move(frame)); }
  template <typename... Args>
  reference emplace_back(Args&&... args) {
    if (size_ == capacity()) {
      // Made before the frames move: the arguments may be one of them.
      value_type frame(std::forward<Args>(args)...);
      move_to_room(std::max<size_type>(4, 2 * capacity()));
      pointer at = std::construct_at(data() + size_, std::move(frame));
      ++size_;
      return *at;
    }
    pointer at = std::construct_at(data() + size_, std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  // Inserts [first, last) before `position`; the range must not be this
  // list's own.
  template <std::input_iterator It>
  iterator insert(const_iterator position, It first, It last) {
    const auto offset = static_cast<size_type>(position - begin());
    const size_type before = size_;
    append(first, last);
    std::rotate(begin() + offset, begin() + before, end());
    return begin() + offset;
  }
  void clear() {
    if (size_ == 0) return;  // a list moved from, most often
    std::destroy(begin(), end());
    size_ = 0;
  }

  friend bool operator==(const FrameList& a, const FrameList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Room {
    value_type* frames;
    size_type capacity;
  };

  bool in_place() const { return !in_room_; }

  template <typename It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>) reserve(size_ + static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  // Moves the frames to a block for `wanted` of them.
  void move_to_room(size_type wanted) {
    auto* frames = static_cast<value_type*>(::operator new(wanted * sizeof(value_type)));
    std::uninitialized_move(begin(), end(), frames);
    std::destroy(begin(), end());
    if (in_room_) {
      ::operator delete(room_.frames);
    } else {
      // The in-place frame is gone: the union's room member takes its place.
      std::construct_at(&room_);
    }
    room_ = Room{frames, wanted};
    in_room_ = true;
  }

  // Destroys the frames and gives back the block; leaves the list empty and
  // in place.
  void release() {
    clear();
    if (in_room_) {
      ::operator delete(room_.frames);
      in_room_ = false;
    }
  }

  // Takes `other`'s frames, leaving it empty and in place. This list must
  // be empty and in place.
  void take(FrameList& other) noexcept {
    if (other.in_room_) {
      std::construct_at(&room_, other.room_);
      in_room_ = true;
      size_ = other.size_;
      other.in_room_ = false;
      other.size_ = 0;
    } else if (other.size_ == 1) {
      std::construct_at(&one_, std::move(other.one_));
      std::destroy_at(&other.one_);
      size_ = 1;
      other.size_ = 0;
    }
  }

  union {
    value_type one_;
    Room room_;
  };
  std::uint32_t size_ = 0;
  bool in_room_ = false;
};

}  // namespace brellix::registry
