// The terminals of one user name in the name index, in the order they were
// added. The first is kept in place and the later ones, while there are
// any, in a block of their own: nearly every user has one terminal, and the
// name index's node then holds it with no block for the list. Reads as a
// vector of entries; an erase or an addition may move any entry, as a
// vector's may.
// Not synchronised: the registry's lock guards it, as it guards the index.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "registry/compact_text.h"
#include "registry/terminal.h"

namespace brellix::registry {

class TerminalList {
 public:
  template <bool Const>
  class Iterator {
   public:
    using List = std::conditional_t<Const, const TerminalList, TerminalList>;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TerminalEntry;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const TerminalEntry&, TerminalEntry&>;
    using pointer = std::conditional_t<Const, const TerminalEntry*, TerminalEntry*>;

    Iterator() = default;
    Iterator(List* list, std::size_t index) : list_(list), index_(index) {}
    // A position read-only.
    operator Iterator<true>() const { return Iterator<true>(list_, index_); }  // NOLINT: as a vector's converts

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + n]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(list_, index_++); }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(list_, index_--); }
    Iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

    std::size_t index() const { return index_; }

   private:
    List* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  TerminalList() noexcept {}
  TerminalList(const TerminalList&) = delete;
  TerminalList& operator=(const TerminalList&) = delete;
  TerminalList(TerminalList&& other) noexcept { take(other); }
  TerminalList& operator=(TerminalList&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~TerminalList() { clear(); }

  bool empty() const { return rest_ == kEmpty; }
  std::size_t size() const {
    if (rest_ == kEmpty) return 0;
    return rest_ == kOne ? 1 : 1 + rest()->size();
  }

  // Only below size().
  TerminalEntry& operator[](std::size_t index) { return index == 0 ? first_ : (*rest())[index - 1]; }
  const TerminalEntry& operator[](std::size_t index) const { return index == 0 ? first_ : (*rest())[index - 1]; }
  // Only while not empty.
  TerminalEntry& front() { return first_; }
  const TerminalEntry& front() const { return first_; }
  TerminalEntry& back() { return (*this)[size() - 1]; }
  const TerminalEntry& back() const { return (*this)[size() - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void push_back(TerminalEntry entry) {
    if (rest_ == kEmpty) {
      std::construct_at(&first_, std::move(entry));
      rest_ = kOne;
      return;
    }
    if (rest_ == kOne) {
      auto later = std::make_unique<std::vector<TerminalEntry>>();
      later->push_back(std::move(entry));
      rest_ = reinterpret_cast<std::uintptr_t>(later.release());
      return;
    }
    rest()->push_back(std::move(entry));
  }

  // Erases the entry at `position`; the entries after it move up by one.
  // Answers the position of the entry that followed it.
  iterator erase(const_iterator position) {
    const std::size_t index = position.index();
    if (rest_ == kOne) {
      std::destroy_at(&first_);
      rest_ = kEmpty;
      return end();
    }
    auto& later = *rest();
    if (index == 0) {
      first_ = std::move(later.front());
      later.erase(later.begin());
    } else {
      later.erase(later.begin() + static_cast<std::ptrdiff_t>(index - 1));
    }
    if (later.empty()) {
      delete rest();
      rest_ = kOne;
    }
    return iterator(this, index);
  }

 private:
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr std::uintptr_t kOne = 1;

  std::vector<TerminalEntry>* rest() const { return reinterpret_cast<std::vector<TerminalEntry>*>(rest_); }

  void clear() noexcept {
    if (rest_ == kEmpty) return;
    std::destroy_at(&first_);
    if (rest_ != kOne) delete rest();
    rest_ = kEmpty;
  }
  // Takes `other`'s entries, leaving it empty; this list is empty.
  void take(TerminalList& other) noexcept {
    if (other.rest_ == kEmpty) return;
    std::construct_at(&first_, std::move(other.first_));
    std::destroy_at(&other.first_);
    rest_ = std::exchange(other.rest_, kEmpty);
  }

  union {
    TerminalEntry first_;
  };
  // kEmpty: no entry; kOne: the first alone; otherwise the block of the
  // later entries (never empty), a vector aligned as a pointer.
  std::uintptr_t rest_ = kEmpty;
};

static_assert(std::is_nothrow_move_constructible_v<TerminalEntry> && std::is_nothrow_move_assignable_v<TerminalEntry>,
              "a list moves its entries without a way to fail");
// Every user online keeps one in its node of the name index.
static_assert(sizeof(TerminalList) == sizeof(TerminalEntry) + sizeof(void*));
// Every logged-in user keeps one in a node of the name index, beside its
// key (a compact text) and the node's link (the index caches no hash): with
// the allocator's word, the node stays within 288 bytes.
static_assert(sizeof(TerminalList) + sizeof(CompactText) + 2 * sizeof(void*) <= 288,
              "the name index's node outgrew its block class");

}  // namespace brellix::registry
