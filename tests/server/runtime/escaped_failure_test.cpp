#include "runtime/escaped_failure.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <stdexcept>

namespace brellix::runtime {
namespace {

// A cancellation has no text and goes on up; anything else is reported by
// its own text, or as unknown.
TEST(EscapedFailure, CancellationHasNoTextAndEverythingElseIsNamed) {
  struct Case {
    const char* label;
    std::function<void()> raise;
    std::optional<std::string> expected;
  };
  const boost::system::system_error reset(boost::asio::error::connection_reset);
  const Case cases[] = {
      {"cancellation", [] { throw boost::system::system_error(boost::asio::error::operation_aborted); },
       std::nullopt},
      {"other system error", [&] { throw reset; }, std::string(reset.what())},
      {"standard exception", [] { throw std::runtime_error("disk gone"); }, std::string("disk gone")},
      {"anything else", [] { throw 42; }, std::string("unknown exception")},
  };
  for (const auto& c : cases) {
    std::exception_ptr error;
    try {
      c.raise();
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(escaped_failure(error), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace brellix::runtime
