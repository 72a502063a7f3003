#include "runtime/turn_end.h"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace brellix::runtime {

namespace {

namespace asio = boost::asio;
namespace reactor_detail = boost::asio::detail;
using Reactor = reactor_detail::epoll_reactor;

// The context's reactor, which runs the turn's end before it looks. The
// scheduler runs the reactor when every handler queued before the last look
// has run: the handlers resumed here post what they make ready into the
// queue the look adds its completions to, ahead of them, so nothing they
// post waits for a later turn either. The list is touched only by the thread
// that runs the context; the work guard keeps the context from counting
// itself idle (a run or poll would then skip the look) while the list holds
// anything.
class TurnEndReactor final : public Reactor, public TurnEnd {
 public:
  explicit TurnEndReactor(asio::io_context& context) : Reactor(context), context_(context) {}

  void resume_at_end(std::vector<WaitHandler>& handlers) override {
    if (handlers.empty()) return;
    if (!work_) work_.emplace(context_.get_executor());
    if (waiting_.empty()) {
      waiting_.swap(handlers);
    } else {
      for (auto& handler : handlers) waiting_.push_back(std::move(handler));
    }
    handlers.clear();
  }

  void run(long usec, reactor_detail::op_queue<reactor_detail::scheduler_operation>& ops) override {
    if (!waiting_.empty()) {
      // What these wake while they run waits for the next turn's end.
      std::vector<WaitHandler> due;
      due.swap(waiting_);
      for (auto& handler : due) std::move(handler)(boost::system::error_code());
      due.clear();
      if (waiting_.empty()) {
        waiting_.swap(due);  // keeps the room for the next turn
        work_.reset();
      }
      // They may have posted work: the look only takes what is ready.
      usec = 0;
    }
    Reactor::run(usec, ops);
  }

  void shutdown() override {
    // Dropped unrun, as the context drops the handlers still queued.
    waiting_.clear();
    work_.reset();
    Reactor::shutdown();
  }

 private:
  asio::io_context& context_;
  std::vector<WaitHandler> waiting_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

thread_local TurnEnd* current_turn_end = nullptr;

}  // namespace

void make_turn_end(asio::io_context& context) {
  auto owned = std::make_unique<TurnEndReactor>(context);
  auto* reactor = owned.get();
  asio::add_service<Reactor>(context, owned.get());
  owned.release();
  // The context runs the reactor from now on, whether or not a socket or a
  // timer ever needs it, so that the turn's end always comes.
  reactor->init_task();
}

TurnEnd* turn_end_of(asio::io_context& context) {
  if (!asio::has_service<Reactor>(context)) return nullptr;
  return dynamic_cast<TurnEndReactor*>(&asio::use_service<Reactor>(context));
}

TurnEnd* thread_turn_end() { return current_turn_end; }

void set_thread_turn_end(TurnEnd* turn_end) { current_turn_end = turn_end; }

}  // namespace brellix::runtime
