#include "admin_https/results.h"

#include <array>

namespace brellix::admin_https {
namespace {

constexpr std::array<std::string_view, 16> kWords = {
    "received",       "current",        "applied",         "not_requested",
    "apply_limited",  "pending",        "failed",          "suspended",
    "not_linked",     "invalid_certificate", "storage_failed", "pellar_bad_credentials",
    "pellar_rejected", "pellar_rate_limited", "pellar_unavailable", "pellar_unreachable",
};

}  // namespace

std::string_view result_word(AdminCertificateResult result) { return kWords[static_cast<std::size_t>(result)]; }

}  // namespace brellix::admin_https
