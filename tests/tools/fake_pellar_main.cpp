// The fake dynamic-DNS service as a program, for tests that start the built
// server in a namespace of its own and for the browser flows:
//   fake-pellar --dir D [--port4 N] [--port6 N] [--log FILE]
//               [--lifetime SECONDS] [--reply METHOD PATH STATUS BODY]...
//               [--issue HOST]...
// Prints "root={root} ipv6_root={root6} ca_file={file}" on one line, then
// serves until SIGTERM, or for SECONDS with --lifetime (default: until
// standard input closes); with --log, every request is appended to FILE as
// "METHOD TARGET authorization={value}". "\n" in a BODY is a line feed.
// --issue HOST answers a certificate request for HOST with "issued" and its
// download with a certificate from the fake's CA (the CA file above).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "testkit/fake_pellar_service.h"

namespace {
std::atomic<bool> stop{false};
void on_signal(int) { stop = true; }
}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::uint16_t port4 = 0;
  std::uint16_t port6 = 0;
  std::string log_file;
  int lifetime = 0;
  struct Scripted {
    std::string method, path, body;
    std::uint16_t status;
  };
  std::vector<Scripted> scripted;
  std::vector<std::string> issued_hosts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--port4" && i + 1 < argc) {
      port4 = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--port6" && i + 1 < argc) {
      port6 = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--lifetime" && i + 1 < argc) {
      lifetime = std::stoi(argv[++i]);
    } else if (arg == "--log" && i + 1 < argc) {
      log_file = argv[++i];
    } else if (arg == "--issue" && i + 1 < argc) {
      issued_hosts.emplace_back(argv[++i]);
    } else if (arg == "--reply" && i + 4 < argc) {
      scripted.push_back({argv[i + 1], argv[i + 2], argv[i + 4], static_cast<std::uint16_t>(std::stoi(argv[i + 3]))});
      i += 4;
    } else {
      std::cerr << "unknown argument: " << arg << "\n";
      return 2;
    }
  }
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  brellix::testing::FakePellarService service(dir, port4, port6);
  for (const auto& s : scripted) {
    brellix::testing::FakeReply reply;
    reply.status = s.status;
    for (std::size_t at = 0; at < s.body.size(); ++at) {
      if (s.body.compare(at, 2, "\\n") == 0) {
        reply.body.push_back('\n');
        ++at;
      } else {
        reply.body.push_back(s.body[at]);
      }
    }
    service.script(s.method, s.path, reply);
  }
  for (const auto& host : issued_hosts) {
    const std::string path = "/api/v1/hosts/" + host + "/certificate";
    service.script("POST", path, brellix::testing::FakeReply{200, R"({"status":"issued"})", {}, {}, false});
    service.script("GET", path, brellix::testing::FakeReply{200, service.issue_certificate(host).body, {}, {}, false});
  }
  std::cout << "root=" << service.root() << " ipv6_root=" << service.ipv6_root()
            << " ca_file=" << service.ca_file().string() << std::endl;
  if (lifetime > 0) {
    std::thread([lifetime] {
      // Real time on purpose: the lifetime the caller asked this process for.
      std::this_thread::sleep_for(std::chrono::seconds(lifetime));
      stop = true;
    }).detach();
  } else {
    std::thread([] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      stop = true;
    }).detach();
  }
  std::size_t written = 0;
  while (!stop) {
    // Real time on purpose: how often the request log is brought up to date
    // for the processes that read it (every 50 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (log_file.empty()) continue;
    auto requests = service.requests();
    if (requests.size() == written) continue;
    std::ofstream out(log_file, std::ios::app);
    for (; written < requests.size(); ++written) {
      out << requests[written].method << " " << requests[written].target
          << " authorization=" << requests[written].authorization << "\n";
    }
  }
  return 0;
}
