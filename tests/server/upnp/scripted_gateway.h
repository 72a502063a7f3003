// A gateway in memory for the mapping logic: SSDP replies per search target,
// descriptions per URL, and a SOAP answer per action, each scripted; every
// exchange is counted. Not thread-safe: one blocking job at a time uses it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "upnp/igd.h"

namespace brellix::upnp {

class ScriptedGateway final : public UpnpTransport {
 public:
  // The SOAP answer to an action ("AddPortMapping", ...) and its body.
  using Answer = std::function<std::optional<SoapReply>(std::string_view action, std::string_view body)>;

  std::map<std::string, std::vector<std::string>> searches;  // by ST
  std::map<std::string, std::string> descriptions;           // by URL
  Answer answer;

  mutable std::mutex mutex;
  mutable std::vector<std::string> log;  // "search ST", "fetch URL", "post Action[ port]"

  std::vector<std::string> ssdp_search(const std::string& request) const override {
    const auto at = request.find("\r\nST: ") + 2;
    const std::string target = request.substr(at + 4, request.find("\r\n", at) - at - 4);
    record("search " + target);
    auto found = searches.find(target);
    return found == searches.end() ? std::vector<std::string>{} : found->second;
  }
  std::optional<std::string> fetch_description(const std::string& url) const override {
    record("fetch " + url);
    auto found = descriptions.find(url);
    if (found == descriptions.end()) return std::nullopt;
    return found->second;
  }
  std::optional<SoapReply> post_soap(const std::string&, const SoapRequest& request) const override {
    const auto hash = request.soap_action.find('#');
    const std::string action = request.soap_action.substr(hash + 1, request.soap_action.size() - hash - 2);
    std::string entry = "post " + action;
    if (auto port = element_text(request.body, "NewExternalPort")) entry += " " + std::string(*port);
    record(std::move(entry));
    if (!answer) return std::nullopt;
    return answer(action, request.body);
  }

  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& entry : log) n += entry.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // One gateway at `location` whose description offers `control`.
  void offer(std::string location, std::string control,
             std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1") {
    searches["urn:schemas-upnp-org:device:InternetGatewayDevice:1"] = {"HTTP/1.1 200 OK\r\nLOCATION: " + location +
                                                                       "\r\n\r\n"};
    descriptions[location] = "<root><device><serviceList><service><serviceType>" + type +
                             "</serviceType><controlURL>" + control +
                             "</controlURL></service></serviceList></device></root>";
  }

 private:
  void record(std::string entry) const {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
};

inline SoapReply soap_ok(std::string inner = "") { return SoapReply{200, "<s:Envelope><s:Body>" + inner + "</s:Body></s:Envelope>"}; }
inline SoapReply soap_fault(int code) {
  return SoapReply{500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                            "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
}
inline SoapReply soap_external(std::string address) {
  return soap_ok("<u:GetExternalIPAddressResponse><NewExternalIPAddress>" + address +
                 "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
}

}  // namespace brellix::upnp
