#include "texts/settings_texts.h"

#include "settings/store/neighbour_services.h"
#include "texts/protocol_text.h"

namespace brellix::texts {

std::string settings_protocol_text(std::string_view key_name, settings::ProtocolLocale locale) {
  // A scan of the catalogue's names: the store asks only while loading or
  // saving the settings, never on a hot path.
  for (const Key key : kAllKeys) {
    if (texts::key_name(key) == key_name) return std::string(lookup_protocol_text(key, locale));
  }
  return {};
}

void install_settings_text_lookup() { settings::install_protocol_text_lookup(&settings_protocol_text); }

}  // namespace brellix::texts
