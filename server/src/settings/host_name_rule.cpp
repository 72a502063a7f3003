#include "settings/host_name_rule.h"

#include <array>

namespace brellix::settings {

namespace {

constexpr std::array kHostnameRuleFields{
    field<&HostnameRule::min>("min", Presence::Required),
    field<&HostnameRule::max>("max", Presence::Required),
    field<&HostnameRule::pattern>("pattern", Presence::Required),
    field<&HostnameRule::no_double_hyphen>("no_double_hyphen", Presence::Required),
};

const DocumentShape kHostnameRuleShape{"HostnameRule", kHostnameRuleFields, {}, UnknownKeys::Skip};

}  // namespace

DocumentResult<HostnameRule> deserialize_hostname_rule(TextReader& reader) {
  return read_document_text_as<HostnameRule>(reader, kHostnameRuleShape);
}

}  // namespace brellix::settings
