// The protocol texts that the settings store asks for by catalogue name
// (the first-run invite alias, the default consent body and its accept
// phrase, and the load-time fallbacks of the same values). The runtime
// bootstrap installs the lookup before the first settings load; until then
// the store answers the empty text.
// Thread-safety: the lookup reads the texts as `lookup_protocol_text` does
// and is safe from any thread; installing is meant for start-up.
#pragma once

#include <string>
#include <string_view>

#include "settings/settings_enums.h"

namespace brellix::texts {

// The text of the key named `key_name` in `locale` (an installed override
// first, as every lookup), or the empty text for a name no key has.
std::string settings_protocol_text(std::string_view key_name, settings::ProtocolLocale locale);

// Installs `settings_protocol_text` as the settings store's text lookup.
void install_settings_text_lookup();

}  // namespace brellix::texts
