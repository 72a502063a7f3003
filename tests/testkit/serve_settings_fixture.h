// The built program with its administration listener on a known loopback
// port, for the end-to-end tests of the settings routes: start it, read a
// settings route, replace one under the revision its GET shows.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {

class ServeSettingsFixture : public ServeFixture {
 protected:
  // Starts the server and waits until both listeners accept.
  int serve() {
    const int pid =
        run({"serve", "--data-root", root_.string(), "--admin-bind", "127.0.0.1:" + std::to_string(admin_port_)}, log_);
    if (pid > 0) children_.push_back(pid);
    if (pid > 0 && wait_accepting()) {
      (void)wait_until([this] { return connects(admin_port_); }, std::chrono::seconds(15),
                       std::chrono::milliseconds(50));
    }
    return pid;
  }
  // A fresh data root and the server on it, its log in `log_`; 0 when a
  // step failed.
  int serve_fresh_root() {
    prepare_data_root();
    if (HasFatalFailure()) return 0;
    log_ = logs_.path() / "serve.log";
    const int server = serve();
    if (server > 0 && !connects(admin_port_)) ADD_FAILURE() << "the administration listener is not up\n" << server_log();
    return server;
  }
  nlohmann::json get(std::string_view path) {
    auto answer = admin::testing::ask(admin_port_, "GET", path);
    EXPECT_EQ(answer.status, 200u) << path << " " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
  // Replaces a family or page under the revision its GET shows.
  admin::testing::Answer replace(std::string_view path, const std::string& body) {
    const auto revision = get(path)["revision"].get<std::uint64_t>();
    return admin::testing::ask(admin_port_, "PUT", path,
                               "Origin: http://127.0.0.1:" + std::to_string(admin_port_) +
                                   "\r\nContent-Type: application/json\r\nIf-Match: \"" + std::to_string(revision) +
                                   "\"\r\n",
                               body);
  }

  std::uint16_t admin_port_ = free_loopback_port();
};

}  // namespace brellix::testing
