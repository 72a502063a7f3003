#include "admin/pellar/documents.h"

#include <array>

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

constexpr std::array<FieldSpec, 2> kAccountFields = {{
    {"email", FieldKind::Text, Presence::Required},
    {"password", FieldKind::Text, Presence::Required},
}};
constexpr std::array<FieldSpec, 2> kRegistrationFields = {{
    {"email", FieldKind::Text, Presence::Required},
    {"locale", FieldKind::Text, Presence::Required},
}};
constexpr std::array<FieldSpec, 2> kNewHostFields = {{
    {"hostname", FieldKind::Text, Presence::Required},
    {"domain", FieldKind::Text, Presence::Required},
}};
constexpr std::array<FieldSpec, 1> kHostFields = {{{"fqdns", FieldKind::TextList, Presence::Required}}};
constexpr std::array<FieldSpec, 1> kRegisterIpv6Fields = {{{"registerIpv6", FieldKind::Boolean, Presence::Required}}};
constexpr std::array<FieldSpec, 2> kAvailabilityFields = {{
    {"name", FieldKind::Text, Presence::Required},
    {"domain", FieldKind::Text, Presence::Required},
}};

}  // namespace

const documents::DocumentSpec kAccountDocument{"AccountDocument", kAccountFields, true};
const documents::DocumentSpec kRegistrationDocument{"RegistrationDocument", kRegistrationFields, true};
const documents::DocumentSpec kNewHostDocument{"NewHostDocument", kNewHostFields, true};
const documents::DocumentSpec kHostDocument{"HostDocument", kHostFields, true};
const documents::DocumentSpec kRegisterIpv6Document{"RegisterIpv6Document", kRegisterIpv6Fields, true};
const documents::DocumentSpec kAvailabilityQuery{"AvailabilityQuery", kAvailabilityFields, false};

}  // namespace brellix::admin
