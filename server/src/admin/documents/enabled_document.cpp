#include "admin/documents/enabled_document.h"

#include <array>

namespace brellix::admin::documents {
namespace {

constexpr std::array<FieldSpec, 1> kEnabledFields = {{{"enabled", FieldKind::Boolean, Presence::Required}}};

}  // namespace

const DocumentSpec kEnabledDocument{"EnabledDocument", kEnabledFields, true};

}  // namespace brellix::admin::documents
