#include "runtime/reactor_pool.h"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace brellix::runtime {

namespace {

namespace reactor_detail = boost::asio::detail;
using Reactor = reactor_detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using RecordPool = reactor_detail::object_pool<Record>;

// The reactor exposes neither its pool nor the pool's spare list. An
// explicit instantiation may name private members; the friend it defines
// hands out the member pointer to this file alone.
template <typename Tag, typename Tag::Member kMember>
struct MemberOf {
  friend typename Tag::Member member_of(Tag) { return kMember; }
};

struct ReactorRecords {
  using Member = RecordPool Reactor::*;
  friend Member member_of(ReactorRecords);
};
struct ReactorRecordsLock {
  using Member = reactor_detail::conditionally_enabled_mutex Reactor::*;
  friend Member member_of(ReactorRecordsLock);
};
struct SpareRecords {
  using Member = Record* RecordPool::*;
  friend Member member_of(SpareRecords);
};

template struct MemberOf<ReactorRecords, &Reactor::registered_descriptors_>;
template struct MemberOf<ReactorRecordsLock, &Reactor::registered_descriptors_mutex_>;
template struct MemberOf<SpareRecords, &RecordPool::free_list_>;

// Records taken off a reactor's pool, freed with their holder.
class TakenRecords {
 public:
  explicit TakenRecords(Record* first) : first_(first) {}
  TakenRecords(TakenRecords&& other) noexcept : first_(std::exchange(other.first_, nullptr)) {}
  TakenRecords& operator=(TakenRecords&&) = delete;
  ~TakenRecords() {
    while (first_ != nullptr) {
      Record* next = reactor_detail::object_pool_access::next(first_);
      reactor_detail::object_pool_access::destroy(first_);
      first_ = next;
    }
  }

 private:
  Record* first_;
};

}  // namespace

std::size_t release_spare_descriptor_records(boost::asio::io_context& context) {
  // A context that never watched a socket has no reactor; none is made here.
  if (!boost::asio::has_service<Reactor>(context)) return 0;
  auto& reactor = boost::asio::use_service<Reactor>(context);
  Record* spare = nullptr;
  {
    reactor_detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*member_of(ReactorRecordsLock{}));
    auto& pool = reactor.*member_of(ReactorRecords{});
    spare = pool.*member_of(SpareRecords{});
    pool.*member_of(SpareRecords{}) = nullptr;
  }
  std::size_t taken = 0;
  for (Record* at = spare; at != nullptr; at = reactor_detail::object_pool_access::next(at)) ++taken;
  // Off the pool, no new socket gets one of them. But a record may still be
  // queued on the context: the reactor queues a record whose socket it saw
  // ready, and the socket may close before the context runs it (the reactor
  // counts on its records never being freed). Whatever the context has
  // queued runs before what is posted now, so they are freed there, after it;
  // with the context, should it end first.
  if (spare != nullptr) boost::asio::post(context, [records = TakenRecords(spare)] {});
  return taken;
}

}  // namespace brellix::runtime
