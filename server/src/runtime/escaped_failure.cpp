#include "runtime/escaped_failure.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brellix::runtime {

std::optional<std::string> escaped_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const boost::system::system_error& thrown) {
    if (thrown.code() == boost::asio::error::operation_aborted) return std::nullopt;
    return std::string(thrown.what());
  } catch (const std::exception& thrown) {
    return std::string(thrown.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace brellix::runtime
