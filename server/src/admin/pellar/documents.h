// The request documents of the dynamic-DNS routes: the account, a device
// registration, a new host, the hosts kept updated, the IPv6 switch and the
// availability query. Every key is required; bodies refuse unknown keys, the
// query ignores them.
// Constant tables; safe from any thread.
#pragma once

#include "admin/documents/reader.h"

namespace brellix::admin {

// email, password
extern const documents::DocumentSpec kAccountDocument;
// email, locale
extern const documents::DocumentSpec kRegistrationDocument;
// hostname, domain
extern const documents::DocumentSpec kNewHostDocument;
// fqdns (a list of texts, possibly empty)
extern const documents::DocumentSpec kHostDocument;
// registerIpv6
extern const documents::DocumentSpec kRegisterIpv6Document;
// name, domain
extern const documents::DocumentSpec kAvailabilityQuery;

}  // namespace brellix::admin
