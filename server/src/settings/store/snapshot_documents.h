// The settings snapshot and its stored documents, both ways: the conversion
// of the three stored section rows (listeners, runtime, identity) into a
// validated snapshot, with its fatal checks and logged fallbacks, and the
// serialisation of a snapshot into the listener and runtime document texts.
// A save puts the documents it is about to write through the same
// conversion, so that nothing is stored that the next load would refuse.
// Works on texts alone, without the database. Pure apart from the event
// lines written for fallbacks; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "settings/store/open_nap_settings.h"
#include "settings/store/section_store.h"

namespace brellix::settings {

struct SettingsDocumentTexts {
  std::string listeners;
  std::string runtime;
};

// InvalidSettings when the login timeout does not fit 64-bit milliseconds.
SettingsResult<SettingsDocumentTexts> serialise_settings_documents(const OpenNapSettings& settings);

// The identity document holding `id`.
std::string identity_document_text(const ServerId& id);

// Whether the address cannot stand in public for users' private addresses:
// private (10/8, 172.16/12, 192.168/16), loopback, link-local or 0.0.0.0.
// The load drops such a stored address; the local2global page refuses it.
bool is_refused_local2global_address(const Ipv4Address& address);

// What the conversion does with a stored value that it would replace by its
// built-in one: a load writes the value's event line and goes on with the
// built-in value; a save's check of the documents it is about to write
// refuses it, as it refuses a fatal one, and writes nothing.
enum class StoredFallback : std::uint8_t { LogAndReplace, Refuse };

// InvalidStoredSettings for every fatal failure, without naming the key.
// The three one-flag fields keep the constructor's values.
SettingsResult<OpenNapSettingsRecord> parse_settings_snapshot(
    const SettingsSectionRow& listeners, const SettingsSectionRow& runtime, const SettingsSectionRow& identity,
    StoredFallback fallback = StoredFallback::LogAndReplace);

}  // namespace brellix::settings
