// The frame every revisioned settings route shares: a GET answers the
// family's values under the snapshot revision; a PUT reads its document,
// takes the revision from If-Match, loads the snapshot, changes a copy
// through the family's setter, measures the family's client text against
// the payload limit, holds it against the other stores where the family
// says so, saves the copy under that revision (which publishes it to the
// settings control) and answers the saved values.
// Handlers run on the connection's task; loading, changing and saving run
// as one job on the blocking pool. No lock is held across a request: the
// save's own transaction decides which of two PUTs with one revision wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin/access/auth.h"
#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "settings/json_text.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"

namespace brellix::admin {

inline constexpr std::string_view kLoopbackActor = "loopback-admin";

// What every settings route works with. The control and the pool outlive
// the router (both the server's).
struct SettingsFrameState {
  persistence::MainDatabase database;
  std::shared_ptr<settings::OpenNapSettingsControl> control;
  runtime::BlockingPool* pool = nullptr;
};

// The actor a change is recorded under: the administrator's name, else
// "loopback-admin".
std::string settings_actor(const AuthenticatedAdmin& admin);

// 503 {"error": "<name>_unavailable"} and 422 {"error": "invalid_<name>"}.
http::Response family_unavailable_response(std::string_view family_name);
http::Response family_invalid_response(std::string_view family_name);

// One revisioned settings family.
struct SettingsFamily {
  std::string_view path{};
  std::string_view name{};  // "login_notice_settings": the stem of its two error codes
  const documents::DocumentSpec* document = nullptr;
  // Checks of the document that belong to its reading (a value of the right
  // JSON kind that the document still refuses): a 422 body-reader refusal.
  std::function<std::optional<documents::RequestRejection>(const documents::ReadDocument&)> check_document{};
  // Changes the copy by the document; InvalidSettings refuses (422).
  std::function<settings::SettingsResult<settings::OpenNapSettings>(settings::OpenNapSettings,
                                                                    const documents::ReadDocument&)>
      apply{};
  // Writes the family's members after "revision".
  std::function<void(const settings::OpenNapSettings&, settings::JsonTextWriter&)> write{};
  // The wire size of the family's client text; none when nothing is sent.
  std::function<std::optional<std::uint64_t>(const settings::OpenNapSettings&)> measure{};
  // The change held against what other stores keep and the next start
  // loads under the changed settings: the refusal, or none. Blocking; runs
  // in the PUT's job, before the save.
  std::function<std::optional<http::Response>(const persistence::MainDatabase&, const settings::OpenNapSettings& before,
                                              const settings::OpenNapSettings& after)>
      check_stored{};
  // The refusal of a setter or of the save as invalid: 422 "invalid_<name>"
  // for the families; the settings pages answer 400, some with a code of
  // their own.
  unsigned invalid_status = 422;
  std::string_view invalid_code{};  // empty: "invalid_<name>"
  // What the page carries into the running server that no settings cell
  // carries, after a successful save and before the answer.
  std::function<runtime::Awaitable<void>(settings::OpenNapSettingsRecord saved)> after_save{};
};

// One member of an answer: its key, then the value.
void write_bool_member(settings::JsonTextWriter& writer, std::string_view key, bool value);
void write_number_member(settings::JsonTextWriter& writer, std::string_view key, std::uint64_t value);
void write_text_member(settings::JsonTextWriter& writer, std::string_view key, std::string_view value);

// A settings page of the one boolean "enabled", kept in `member`; its
// refusals answer 400.
SettingsFamily switch_settings_page(std::string_view path, std::string_view name,
                                    const documents::DocumentSpec* document, bool settings::OpenNapSettings::*member);

// {"revision": r, <family members>, "sentPayload": {"size", "limit"}?}.
std::string settings_family_document(const SettingsFamily& family, const settings::OpenNapSettingsRecord& record);

// The blocking part of a PUT, for a document already read and a revision
// already taken from If-Match: load, change, measure, save. The saved record,
// or the answer that refuses the change (503, 422, 400 payload_too_large,
// 412). Blocking: run it on the pool.
using FamilyReplaceOutcome = std::variant<settings::OpenNapSettingsRecord, http::Response>;
FamilyReplaceOutcome replace_settings_family(const SettingsFrameState& state, const SettingsFamily& family,
                                             const documents::ReadDocument& document, std::uint64_t expected_revision,
                                             const std::string& actor);

// 401 with an empty body: the request carries no administrator.
http::Response settings_unauthenticated_response();

// Adds the family's GET route, and its PUT route when it has a setter.
void add_settings_family(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                         std::shared_ptr<const SettingsFamily> family);

}  // namespace brellix::admin
