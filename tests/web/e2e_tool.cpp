// The helper of the browser flows: prepares a data root the way the serve
// end-to-end tests do, and drives one OpenNap client line by line, so that a
// flow script can log a client in, watch what it receives and see it cut.
//
//   brellix-web-e2e-tool prepare <root>   -> prints {"port":N} (the OpenNap port); the
//                                           reconnect cooldown is off
//   brellix-web-e2e-tool client <port>    -> reads commands on stdin:
//     send <type> <payload>        sends one frame
//     login <name> <password>      logs in; prints "ok" or "refused <type> <payload>"
//     expect <type> <seconds>      prints "frame <type> <payload>" or "timeout"
//     find <type> <text> <seconds> the first frame of that type holding text, or "timeout"
//     closed <seconds>             prints "closed" when the server cut the client, else "open"
//   Every answer is one line.
//   brellix-web-e2e-tool starttls <address> <port> -> asks for STARTTLS, completes the
//                                           handshake (no verification) and prints
//                                           "fingerprint <sha256 hex>" of the certificate presented
#include <boost/asio/ssl.hpp>
#include <openssl/x509.h>

#include <iostream>
#include <string>

#include "testkit/serve_fixture.h"

namespace brellix::testing {
namespace {

class Preparer : public ServeFixture {
 public:
  void TestBody() override {}
  int prepare(const std::filesystem::path& root) {
    SetUp();
    root_ = root;
    // A flow logs a refused client in again within seconds.
    prepare_data_root([](settings::OpenNapSettings& changed) { changed.reconnect_cooldown_enabled = false; });
    TearDown();
    if (::testing::Test::HasFailure() || port_ == 0) return 1;
    std::cout << "{\"port\":" << port_ << "}" << std::endl;
    return 0;
  }
};

int drive_client(std::uint16_t port) {
  std::optional<ServeClient> client;
  try {
    client.emplace(port);
  } catch (const std::exception& error) {
    std::cout << "error " << error.what() << std::endl;
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    try {
      if (verb == "send") {
        const auto gap = rest.find(' ');
        client->send(static_cast<std::uint16_t>(std::stoi(rest.substr(0, gap))),
                     gap == std::string::npos ? "" : rest.substr(gap + 1));
        std::cout << "sent" << std::endl;
      } else if (verb == "login") {
        const auto gap = rest.find(' ');
        client->send(2, rest.substr(0, gap) + " " + rest.substr(gap + 1) + " 0 \"brellix-e2e 1.0\" 3");
        const auto frames = client->read_until(is_login_answer);
        if (!frames.empty() && frames.back().type == 3) {
          std::cout << "ok" << std::endl;
        } else if (frames.empty()) {
          std::cout << "refused none" << std::endl;
        } else {
          std::cout << "refused " << frames.back().type << " " << frames.back().payload << std::endl;
        }
      } else if (verb == "expect" || verb == "find") {
        const auto gap = rest.find(' ');
        const auto type = static_cast<std::uint16_t>(std::stoi(rest.substr(0, gap)));
        std::string text;
        std::string seconds = rest.substr(gap + 1);
        if (verb == "find") {
          const auto last = seconds.rfind(' ');
          text = seconds.substr(0, last);
          seconds = seconds.substr(last + 1);
        }
        const auto frames = client->read_until(
            [&](const ClientFrame& frame) {
              return frame.type == type && frame.payload.find(text) != std::string::npos;
            },
            std::chrono::seconds(std::stoi(seconds)));
        if (!frames.empty() && frames.back().type == type && frames.back().payload.find(text) != std::string::npos) {
          std::cout << "frame " << frames.back().type << " " << frames.back().payload << std::endl;
        } else {
          std::cout << "timeout" << std::endl;
        }
      } else if (verb == "closed") {
        client->drain(std::chrono::seconds(std::stoi(rest)));
        std::cout << "open" << std::endl;
      } else {
        std::cout << "error unknown command" << std::endl;
      }
    } catch (const std::exception&) {
      // The server closed the connection.
      std::cout << "closed" << std::endl;
      return 0;
    }
  }
  return 0;
}

}  // namespace
}  // namespace brellix::testing

namespace brellix::testing {
namespace {

int starttls_fingerprint(const std::string& address, std::uint16_t port) {
  try {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address(address), port});
    write_frame(socket, 9200, "1 9210 9203");
    const auto offer = read_frame(socket);
    if (offer.type != 9201 || offer.payload.find("9210") == std::string::npos) {
      throw std::runtime_error("no STARTTLS offer");
    }
    write_frame(socket, 9210, "");
    if (read_frame(socket).type != 9211) throw std::runtime_error("STARTTLS refused");
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.set_verify_mode(boost::asio::ssl::verify_none);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls);
    stream.handshake(boost::asio::ssl::stream_base::client);
    X509* peer = SSL_get1_peer_certificate(stream.native_handle());
    if (peer == nullptr) throw std::runtime_error("no certificate");
    unsigned char digest[32];
    unsigned int length = 0;
    X509_digest(peer, EVP_sha256(), digest, &length);
    X509_free(peer);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 15]);
    }
    std::cout << "fingerprint " << hex << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cout << "error " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace brellix::testing

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "starttls") {
    return brellix::testing::starttls_fingerprint(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])));
  }
  if (argc == 3 && std::string(argv[1]) == "prepare") {
    brellix::testing::Preparer preparer;
    return preparer.prepare(argv[2]);
  }
  if (argc == 3 && std::string(argv[1]) == "client") {
    return brellix::testing::drive_client(static_cast<std::uint16_t>(std::stoi(argv[2])));
  }
  std::cerr << "usage: brellix-web-e2e-tool prepare <root> | client <port>\n";
  return 2;
}
