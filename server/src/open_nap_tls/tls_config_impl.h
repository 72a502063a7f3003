// The inside of the TLS server configuration, for the module's own .cpp files.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "open_nap_tls/resolver.h"
#include "open_nap_tls/tls_acceptor.h"

namespace brellix::open_nap_tls {

class TlsServerConfig {
 public:
  TlsServerConfig(boost::asio::ssl::context context, std::shared_ptr<OpenNapResolver> resolver)
      : context_(std::move(context)), resolver_(std::move(resolver)) {}

  boost::asio::ssl::context& context() const { return context_; }
  const std::shared_ptr<OpenNapResolver>& resolver() const { return resolver_; }

 private:
  // Handshakes only read the context; asio takes it by reference.
  mutable boost::asio::ssl::context context_;
  std::shared_ptr<OpenNapResolver> resolver_;
};

}  // namespace brellix::open_nap_tls
