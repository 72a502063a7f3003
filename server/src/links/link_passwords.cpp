// The one file of the link sessions that sees the store's password source.
#include "links/link_runtime.h"
#include "links/store/runtime_config.h"

namespace brellix::links {
namespace {

class NoLinkPasswords final : public LinkPasswordSource {
 public:
  std::optional<WipedBytes> link_password(std::string_view, std::uint16_t) const override { return std::nullopt; }
  std::optional<WipedBytes> remote_link_password(std::string_view, std::uint16_t) const override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const LinkPasswordSource> no_link_passwords() { return std::make_shared<NoLinkPasswords>(); }

std::optional<WipedBytes> find_link_password(const LinkPasswordSource& source, std::string_view hostname,
                                             std::uint16_t port) {
  return source.link_password(hostname, port);
}

}  // namespace brellix::links
