#include "runtime/bottom_frame.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace brellix::runtime {

void launch_bottom(BottomFrame bottom, const boost::asio::any_io_executor& executor,
                   boost::asio::cancellation_slot slot) {
  boost::asio::cancellation_state cancellation(slot);
  boost::asio::detail::awaitable_handler<boost::asio::any_io_executor, void>(std::move(bottom), executor, slot,
                                                                          cancellation)
      .launch();
}

}  // namespace brellix::runtime
