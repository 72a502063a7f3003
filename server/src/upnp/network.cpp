#include "upnp/network.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "reachability/http_body.h"
#include "support/unicode.h"

namespace brellix::upnp {
namespace {

constexpr std::uint32_t kProbeAddress = 0xC0000201;  // 192.0.2.1, a documentation address

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in ipv4_socket_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// One exchange: GET without `request`, else the SOAP POST.
std::optional<SoapReply> exchange(const std::string& url, const SoapRequest* request, std::chrono::milliseconds timeout) {
  if (!is_local_gateway_url(url) || !reachability::curl_ready()) return std::nullopt;
  if (request != nullptr && holds_line_break(request->soap_action)) return std::nullopt;
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::nullopt;
  curl_slist* headers = nullptr;
  reachability::LimitedBody download(kHttpBodyLimit);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, reachability::append_limited_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  if (request != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=\"utf-8\"");
    headers = curl_slist_append(headers, ("SOAPAction: " + request->soap_action).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request->body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (headers != nullptr) curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (code != CURLE_OK || download.over_limit || !support::is_valid_utf8(download.body)) return std::nullopt;
  return SoapReply{static_cast<std::uint16_t>(status), std::move(download.body)};
}

}  // namespace

std::optional<std::uint32_t> local_address_toward(std::uint32_t address) {
  Socket socket;
  if (socket.fd < 0) return std::nullopt;
  const sockaddr_in any = ipv4_socket_address(0, 0);
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  const sockaddr_in target = ipv4_socket_address(address, kSsdpPort);
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohl(local.sin_addr.s_addr);
}

std::vector<std::string> NetworkTransport::ssdp_search(const std::string& request) const {
  std::vector<std::string> replies;
  std::uint32_t bind_address = 0;
  if (auto local = local_address_toward(kProbeAddress); local && (*local >> 24) != 127) bind_address = *local;
  Socket socket;
  if (socket.fd < 0) return replies;
  const sockaddr_in local = ipv4_socket_address(bind_address, 0);
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return replies;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  ::inet_pton(AF_INET, std::string(kSsdpAddress).c_str(), &group.sin_addr);
  const auto sent = ::sendto(socket.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                             sizeof group);
  if (sent != static_cast<ssize_t>(request.size())) return replies;
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.search;
  char buffer[kReplyBytes];
  while (replies.size() < kRepliesKept) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{socket.fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const auto received = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (received < 0) break;
    std::string text(buffer, static_cast<std::size_t>(received));
    if (support::is_valid_utf8(text)) replies.push_back(std::move(text));
  }
  return replies;
}

std::optional<std::string> NetworkTransport::fetch_description(const std::string& url) const {
  auto reply = exchange(url, nullptr, timeouts_.http);
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

std::optional<SoapReply> NetworkTransport::post_soap(const std::string& control_url, const SoapRequest& request) const {
  return exchange(control_url, &request, timeouts_.http);
}

}  // namespace brellix::upnp
