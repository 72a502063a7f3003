// The settings pages whose values live partly beside the settings snapshot:
// logging (the operator-notice switch of its own section), channel (the
// channel runtime policy row under its own revision) and the three list
// pages (password rules with the password deny list, the user-id blacklist,
// the filename blocklist), whose lists are tables of their own.
// Each GET answers the snapshot's values with the side's; each PUT reads its
// document, then the If-Match revision, loads, changes and saves on the
// blocking pool. A list page saves first and replaces its list after, so a
// refused save touched no list; its one-permit route lock, taken by the GET
// too, covers the load to the list write.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "admin/settings/settings_frame.h"
#include "persistence/accounts/deny_lists.h"
#include "persistence/accounts/filename_blocklist.h"
#include "settings/store/snapshot_save.h"

namespace brellix::admin {

extern const documents::DocumentSpec kLoggingSettingsDocument;
extern const documents::DocumentSpec kChannelSettingsDocument;
extern const documents::DocumentSpec kPasswordRulesSettingsDocument;
extern const documents::DocumentSpec kUserIdBlacklistDocument;
extern const documents::DocumentSpec kFilenameBlocklistSettingsDocument;

// The lists the running server checks, as serve loaded them at start.
struct SettingsListParts {
  persistence::PasswordDenyList passwords;
  persistence::UserIdBlacklist user_ids;
  persistence::FilenameBlockList filenames;
};

struct SidePageParts {
  // Hands a saved channel policy to the live one; the channel page is not
  // served without it.
  settings::AdoptChannelPolicy adopt_channel_policy;
  // The list pages are not served without them.
  std::optional<SettingsListParts> lists;
  // Takes the channels' untouched default texts into the protocol language
  // just saved. Blocking; absent, the channels keep their texts.
  std::function<void(settings::ProtocolLocale)> follow_channel_locale;
};

// Adds the logging page, and the channel and list pages that `parts` allow.
void add_side_settings_pages(http::Router& router, std::shared_ptr<const SettingsFrameState> state,
                             SidePageParts parts);

}  // namespace brellix::admin
