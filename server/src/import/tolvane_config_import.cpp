#include "import/tolvane_config_import.h"
#include "import/tolvane_config_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "encoding/cp932.h"
#include "import/tolvane_text.h"
#include "links/store/linked_servers.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/small_lookups.h"
#include "protocol/user_mode.h"
#include "settings/point_settings.h"
#include "settings/store/listener_endpoints.h"
#include "settings/store/settings_setters.h"
#include "support/unicode.h"

namespace brellix::import {

namespace tolvane_config {

constexpr std::array<std::string_view, 41> kReasonCodes{
    "missing", "not-integer", "not-0-or-1", "out-of-range", "only-0-accepted", "only-1-accepted", "differs-from",
    "conflicts-with", "too-many-port-words", "first-port-word-dropped", "ambiguous-port-word", "no-port-left",
    "duplicate-port", "not-ipv4-address", "below-one-second", "not-whole-seconds", "not-whole-minutes", "empty",
    "control-character", "double-quote", "dollar-sign", "separator", "unknown-language", "not-graphic-ascii",
    "invalid-password", "invalid-server-name", "not-representable-in-cp932", "invalid-username", "duplicate-name",
    "too-long", "channel-name-changed-by-normalization", "invalid-channel-name", "too-small-for-force-enter-channel",
    "unknown-user-mode-bits", "invalid-filename-rule", "item-count-differs-from", "item-not-0-or-1",
    "unmatchable-redirect-entry", "longer-than-ini-read-buffer", "enclosed-in-quotes", "rejected-by-brellix",
};

constexpr std::array<std::string_view, 41> kReasonTexts{
    "the key is missing", "is not a decimal integer", "is neither 0 nor 1", "is out of range", "only 0 is accepted",
    "only 1 is accepted", "differs from {}", "conflicts with {}", "has more port words than accepted",
    "the first port word is 0 or has no digit", "has a word with digits that is not a decimal port number",
    "leaves no port", "repeats a port", "is not an IPv4 address", "is shorter than one second",
    "is not a whole number of seconds", "is not a whole number of minutes", "is empty",
    "contains a control character", "contains a double quote", "contains a dollar sign",
    "contains a separator character", "names an unknown language", "is not graphic ASCII (0x21-0x7E)",
    "is not an acceptable password", "is not an acceptable server name",
    "contains a character that Shift_JIS (CP932) cannot represent", "is not an acceptable username",
    "repeats another name", "is too long", "changes when normalized as a channel name",
    "is not an acceptable channel name", "is too small for a force-enter channel", "sets bits with no known meaning",
    "piece {} (counting every '|'-separated piece, empty ones included) is not a usable filename rule",
    "has a different number of items from {}", "item {} is neither 0 nor 1",
    "item {} can never match a lowercase host:port", "is longer than {} bytes in CP932 (the INI read buffer)",
    "is enclosed in matching quotes that an INI reader may strip", "was rejected by Brellix",
};

constexpr std::uint64_t kIniReadBuffer = 2047;

const std::vector<KnownKey>& known_keys() {
  static const std::vector<KnownKey> keys = [] {
    std::vector<KnownKey> list;
    const auto add = [&list](std::string_view section, std::initializer_list<std::string_view> names) {
      for (const auto name : names) list.push_back({section, std::string(name)});
    };
    add("Server", {"Ports", "ReportHost", "SocketsInterface", "TimeoutLogin", "RegisteredOnly", "Language",
                   "MaxConnections", "MaxAccept", "ReconnectDelay", "LoginPass", "Stats", "MaxHotList",
                   "MaxIgnoreList", "MaxClones", "MaxSearchesPM", "DefSearchResults", "MaxSearchResults",
                   "MaxRemoteSearchResults", "DisableRemoteSearch", "MaxBrowseResults", "MaxRemoteBrowseResults",
                   "NetworkHub", "SyncRegistered", "SyncBans", "NoregistLeech", "NoSaveLeech", "VersionCheck"});
    add("Console", {"User", "Speed", "UserMode"});
    add("Log", {"Login", "Search", "Transfers"});
    add("Servers", {"AcceptRemoteUserRegistrations"});
    add("Share", {"Allow", "MaxShare", "ServerFilesLimit", "MinShare", "MinShareDelay", "MinShareSize",
                  "SearchDomShare", "SearchSearchBlockShare", "Local2GlobalLevel", "EnableRating",
                  "AllBlock_NotJoinChannel", "AllBlock_ExceptForceChannel", "AutoBanByFilename",
                  "AutoBanByFilenameText", "RatingMod"});
    add("Channels", {"AllowCreate", "MaxChannels", "MaxChannelsTotal", "MaxChatMessage", "ShowOperators",
                     "PreventShouting", "FloodRepeat", "FloodSame", "FloodEnabled", "ForceEnter", "ForceEnterChannel",
                     "ForceEnterFuriwake", "IRCStyle", "TimeStamp", "ChannelsFuriwakeText", "rtf_enable",
                     "SaveChannelLog", "ForceEnterChannel2"});
    for (int i = 0; i < 5; ++i) list.push_back({"Channels", "ForceEnter_" + std::to_string(i)});
    for (int i = 0; i < 5; ++i) list.push_back({"Channels", "ForceEnter2_" + std::to_string(i)});
    add("Channels", {"NoLeechSecret"});
    add("Levels", {"Leech", "User", "Moderator", "Admin", "Elite", "Console"});
    add("Blocked", {"Floodster", "CustomMessage", "UseCustomMessage"});
    for (int i = 0; i < 32; ++i) list.push_back({"Blocked", "CustomClient" + std::to_string(i)});
    add("Announcements", {"Enabled", "User"});
    add("NewReport", {"Enabled", "Port", "HideHub", "Attest_Enable", "Attest_Cnt", "Attest_Upload", "Attest_Day",
                      "Attest_Write"});
    add("Other", {"LoginIMUser", "RestrictSearchResultPerUser", "MaxSearchResultPerUser", "DengonEnabled",
                  "KankinEnabled"});
    add("Other2", {"EnableRedirect", "RedirectPort", "BlockIdNameEnabled", "KankinEnabled", "RedirectedServer",
                   "RedirectedServerCheckList"});
    add("Other5", {"EnableRating", "RatingThreshold", "RatingDefault", "RatingSearch", "RatingDown", "RatingUp",
                   "BlockIdNameEnabled", "RatingMod", "BlockIdName"});
    add("Other6", {"BlockPassword", "BlockPasswordLengthEnable", "BlockPasswordLength"});
    add("Other7", {"CryptID_Enable", "CryptID_Key"});
    return list;
  }();
  return keys;
}


std::uint64_t cp932_length(std::string_view text) {
  std::uint64_t length = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto code = support::next_code_point(text, offset);
    if (!code) {
      ++length;
      continue;
    }
    length += (*code > 0x80 && (*code < 0xFF61 || *code > 0xFF9F)) ? 2 : 1;
  }
  return length;
}

std::expected<void, TolvaneConfigIssue> check_common(const Reader& reader) {
  std::vector<KnownKey> keys = known_keys();
  keys.push_back({"Server", "CheckLoginPass"});
  keys.push_back({"Other", "LoginIMEnabled"});
  for (const auto& known : keys) {
    const auto* entry = reader.find(known.section, known.key);
    if (entry == nullptr) continue;
    if (cp932_length(entry->value) > kIniReadBuffer) {
      return Fail(Reader::issue(known.section, known.key, entry, R::LongerThanIniReadBuffer));
    }
    const auto& value = entry->value;
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
      return Fail(Reader::issue(known.section, known.key, entry, R::EnclosedInQuotes));
    }
  }
  return {};
}

// ------------------------------------------------------------ [Server] keys


Read<ServerValues> read_server_keys(const Reader& reader) {
  ServerValues values;
  if (const auto* ports = reader.find("Server", "Ports")) {
    const auto fail = [ports](R reason) { return Fail(Reader::issue("Server", "Ports", ports, reason)); };
    std::vector<std::string_view> words;
    std::string_view rest = ports->value;
    while (true) {
      const auto space = rest.find(' ');
      words.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (words.size() > 8) return fail(R::TooManyPortWords);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto word = words[i];
      bool dropped = false;
      if (auto number = Reader::parse_integer(word)) {
        if (*number < 0 || *number > 65535) return fail(R::OutOfRange);
        if (*number == 0) {
          dropped = true;
        } else {
          const auto port = static_cast<std::uint16_t>(*number);
          if (std::find(values.ports.begin(), values.ports.end(), port) != values.ports.end()) {
            return fail(R::DuplicatePort);
          }
          values.ports.push_back(port);
        }
      } else {
        const bool digits_only = !word.empty() && word.find_first_not_of("-0123456789") == std::string_view::npos &&
                                 word.find_first_of("0123456789") != std::string_view::npos &&
                                 word.find('-', 1) == std::string_view::npos;
        if (digits_only) return fail(R::OutOfRange);  // does not fit in 64 bits
        if (word.find_first_of("0123456789") != std::string_view::npos) return fail(R::AmbiguousPortWord);
        dropped = true;
      }
      if (dropped) {
        if (i == 0) return fail(R::FirstPortWordDropped);
        ++values.dropped_port_words;
      }
    }
    if (values.ports.empty()) return fail(R::NoPortLeft);
  }
  if (const auto* interface = reader.find("Server", "SocketsInterface")) {
    settings::IpAddress address = settings::IpAddress::v4(0, 0, 0, 0);
    if (!interface->value.empty()) {
      const auto parsed = parse_dotted_ipv4(interface->value);
      if (!parsed) return Fail(Reader::issue("Server", "SocketsInterface", interface, R::NotIpv4Address));
      address = settings::IpAddress::v4((*parsed)[0], (*parsed)[1], (*parsed)[2], (*parsed)[3]);
    }
    if (reader.has("Server", "Ports")) {
      std::vector<settings::SocketEndpoint> endpoints;
      for (const auto port : values.ports) endpoints.push_back({address, port});
      if (!settings::validate_listener_endpoints(endpoints)) {
        return Fail(Reader::issue("Server", "Ports", reader.find("Server", "Ports"), R::RejectedByBrellix));
      }
      values.endpoints = std::move(endpoints);
    }
  }
  auto sessions = reader.ranged("Server", "MaxConnections", 1, 65535);
  if (!sessions) return Fail(sessions.error());
  if (*sessions) values.max_sessions = static_cast<std::uint64_t>(**sessions);
  auto timeout = reader.integer("Server", "TimeoutLogin");
  if (!timeout) return Fail(timeout.error());
  if (*timeout) {
    const auto* entry = reader.find("Server", "TimeoutLogin");
    if (**timeout < 1000) return Fail(Reader::issue("Server", "TimeoutLogin", entry, R::BelowOneSecond));
    if (**timeout % 1000 != 0) return Fail(Reader::issue("Server", "TimeoutLogin", entry, R::NotWholeSeconds));
    values.login_timeout_seconds = static_cast<std::uint64_t>(**timeout / 1000);
  }
  if (const auto* host = reader.find("Server", "ReportHost")) {
    const auto fail = [host](R reason) { return Fail(Reader::issue("Server", "ReportHost", host, reason)); };
    using C = settings::ServerNameCheck;
    switch (settings::check_server_name(host->value, 65535)) {
      case C::Accepted: break;
      case C::Empty: return fail(R::Empty);
      case C::ControlCharacter: return fail(R::ControlCharacter);
      case C::DoubleQuote: return fail(R::DoubleQuote);
      case C::NotCp932: return fail(R::NotRepresentableInCp932);
      case C::FrameTooLarge: return fail(R::InvalidServerName);
    }
    values.report_host = host->value;
  }
  if (const auto* language = reader.find("Server", "Language")) {
    if (language->value == "english") {
      values.locale = settings::ProtocolLocale::En;
    } else if (language->value == "japanese") {
      values.locale = settings::ProtocolLocale::JaJp;
    } else {
      return Fail(Reader::issue("Server", "Language", language, R::UnknownLanguage));
    }
  }
  return values;
}


Read<LoginValues> read_login_keys(const Reader& reader) {
  LoginValues values;
  auto hub = reader.flag("Server", "NetworkHub");
  if (!hub) return Fail(hub.error());
  auto registered_only = reader.flag("Server", "RegisteredOnly");
  if (!registered_only) return Fail(registered_only.error());
  values.hub_mode = *hub;
  if (*hub && *registered_only) values.allow_unregistered = **hub || !**registered_only;
  auto leech = reader.flag("Server", "NoregistLeech");
  if (!leech) return Fail(leech.error());
  if (*leech) values.unregistered_level = **leech ? 0 : 1;
  if (const auto* check = reader.find("Server", "CheckLoginPass")) {
    if (check->value == "1") return Fail(Reader::issue("Server", "CheckLoginPass", check, R::OnlyZeroAccepted));
    if (check->value != "0") return Fail(Reader::issue("Server", "CheckLoginPass", check, R::NotZeroOrOne));
  }
  if (const auto* pass = reader.find("Server", "LoginPass"); pass != nullptr && !pass->value.empty()) {
    const auto fail = [pass](R reason) { return Fail(Reader::issue("Server", "LoginPass", pass, reason)); };
    for (const char c : pass->value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || byte > 0x7E) return fail(R::NotGraphicAscii);
    }
    if (pass->value.find('"') != std::string::npos) return fail(R::DoubleQuote);
    if (pass->value.size() > 1024) return fail(R::InvalidPassword);
    values.login_pass = pass->value;
  }
  return values;
}

// ------------------------------------------------- console, levels, notices


std::expected<void, TolvaneConfigIssue> check_user_name(const Reader& reader, std::string_view section,
                                                        std::string_view key, bool link_name) {
  const auto* entry = reader.find(section, key);
  if (!persistence::validate_account_name(entry->value, true)) {
    return Fail(Reader::issue(section, key, entry, R::InvalidUsername));
  }
  if (!link_name) return {};
  using C = links::LinkNameCheck;
  switch (links::check_link_name_text(entry->value)) {
    case C::Acceptable: return {};
    case C::ControlCharacter: return Fail(Reader::issue(section, key, entry, R::ControlCharacter));
    case C::DoubleQuote: return Fail(Reader::issue(section, key, entry, R::DoubleQuote));
    case C::NotCp932: return Fail(Reader::issue(section, key, entry, R::InvalidUsername));
  }
  return {};
}

Read<std::optional<bool>> only_zero(const Reader& reader, std::string_view section, std::string_view key) {
  const auto* entry = reader.find(section, key);
  if (entry == nullptr) return std::optional<bool>();
  if (entry->value == "0") return std::optional<bool>(true);
  if (entry->value == "1") return Fail(Reader::issue(section, key, entry, R::OnlyZeroAccepted));
  return Fail(Reader::issue(section, key, entry, R::NotZeroOrOne));
}

Read<NoticeValues> read_notice_keys(const Reader& reader) {
  NoticeValues values;
  if (reader.has("Console", "User")) {
    if (auto checked = check_user_name(reader, "Console", "User", true); !checked) return Fail(checked.error());
    values.console_user = reader.find("Console", "User")->value;
  }
  if (const auto* speed = reader.find("Console", "Speed")) {
    auto value = Reader::parse_integer(speed->value);
    if (!value) return Fail(Reader::issue("Console", "Speed", speed, R::NotInteger));
    if (*value < 0 || *value > 255) return Fail(Reader::issue("Console", "Speed", speed, R::OutOfRange));
    values.console_speed = static_cast<std::uint64_t>(*value);
  }
  constexpr std::array<std::string_view, 6> kLevelKeys{"Leech", "User", "Moderator", "Admin", "Elite", "Console"};
  settings::RoleLabelSet names;
  std::vector<std::string> seen;
  bool complete = true;
  for (std::size_t i = 0; i < kLevelKeys.size(); ++i) {
    const auto* entry = reader.find("Levels", kLevelKeys[i]);
    if (entry == nullptr) {
      complete = false;
      continue;
    }
    if (!values.levels_line) values.levels_line = entry->line;
    if (entry->value.empty()) return Fail(Reader::issue("Levels", kLevelKeys[i], entry, R::Empty));
    if (has_control_character(entry->value)) {
      return Fail(Reader::issue("Levels", kLevelKeys[i], entry, R::ControlCharacter));
    }
    const auto folded = support::lowercase_utf8(entry->value).value_or(entry->value);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
      return Fail(Reader::issue("Levels", kLevelKeys[i], entry, R::DuplicateName));
    }
    seen.push_back(folded);
    names[i] = entry->value;
  }
  if (complete) values.level_names = names;
  auto announcement = only_zero(reader, "Announcements", "Enabled");
  if (!announcement) return Fail(announcement.error());
  values.announcement_off = *announcement;
  if (reader.has("Announcements", "User")) {
    if (auto checked = check_user_name(reader, "Announcements", "User", false); !checked) return Fail(checked.error());
    values.announcement_sender = reader.find("Announcements", "User")->value;
  }
  auto login_notice = only_zero(reader, "Other", "LoginIMEnabled");
  if (!login_notice) return Fail(login_notice.error());
  values.login_notice_off = *login_notice;
  if (reader.has("Other", "LoginIMUser")) {
    if (auto checked = check_user_name(reader, "Other", "LoginIMUser", false); !checked) return Fail(checked.error());
    values.login_sender = reader.find("Other", "LoginIMUser")->value;
  }
  return values;
}

// ---------------------------------------------------------- search limits


constexpr std::int64_t kU32Max = 4294967295;

Read<SearchValues> read_search_keys(const Reader& reader, const settings::OpenNapSettings& base) {
  SearchValues values{base.search_default_results, base.combined_query_rate_limit, base.remote_search_max_results,
                      base.remote_search_enabled, base.browse_max_results, base.remote_browse_max_results,
                      base.search_owner_result_cap, reader.line_of("Server", "DefSearchResults")};
  auto def = reader.ranged("Server", "DefSearchResults", 1, kU32Max);
  if (!def) return Fail(def.error());
  if (*def) values.default_results = static_cast<std::uint32_t>(**def);
  auto max = reader.integer("Server", "MaxSearchResults");
  if (!max) return Fail(max.error());
  if (*max && *def && **max != **def) {
    return Fail(Reader::related("Server", "MaxSearchResults", reader.find("Server", "MaxSearchResults"),
                                R::DiffersFrom, "Server", "DefSearchResults"));
  }
  auto rate = reader.ranged("Server", "MaxSearchesPM", 1, 20);
  if (!rate) return Fail(rate.error());
  if (*rate) values.rate_limit = static_cast<std::uint32_t>(**rate);
  auto remote = reader.ranged("Server", "MaxRemoteSearchResults", 1, kU32Max);
  if (!remote) return Fail(remote.error());
  if (*remote) values.remote_max = static_cast<std::uint32_t>(**remote);
  auto disabled = reader.flag("Server", "DisableRemoteSearch");
  if (!disabled) return Fail(disabled.error());
  if (*disabled) values.remote_enabled = !**disabled;
  auto browse = reader.ranged("Server", "MaxBrowseResults", 0, kU32Max);
  if (!browse) return Fail(browse.error());
  if (*browse) values.browse = **browse == 0 ? std::nullopt : std::optional<std::uint32_t>(**browse);
  auto remote_browse = reader.ranged("Server", "MaxRemoteBrowseResults", 0, kU32Max);
  if (!remote_browse) return Fail(remote_browse.error());
  if (*browse) {
    if (**browse == 0) {
      values.remote_browse.reset();
    } else if (*remote_browse) {
      if (**remote_browse == 0) {
        return Fail(Reader::related("Server", "MaxRemoteBrowseResults", reader.find("Server", "MaxRemoteBrowseResults"),
                                    R::ConflictsWith, "Server", "MaxBrowseResults"));
      }
      values.remote_browse = **remote_browse < **browse ? std::optional<std::uint32_t>(**remote_browse) : std::nullopt;
    }
  }
  auto restrict = reader.flag("Other", "RestrictSearchResultPerUser");
  if (!restrict) return Fail(restrict.error());
  auto per_user = reader.integer("Other", "MaxSearchResultPerUser");
  if (!per_user) return Fail(per_user.error());
  if (*per_user && *restrict) {
    if (**restrict) {
      if (**per_user < 1 || **per_user > kU32Max) {
        return Fail(Reader::issue("Other", "MaxSearchResultPerUser", reader.find("Other", "MaxSearchResultPerUser"),
                                  R::OutOfRange));
      }
      values.owner_cap = static_cast<std::uint32_t>(**per_user);
    } else {
      values.owner_cap.reset();
    }
  }
  return values;
}

// ------------------------------------------------------------ [Share]


std::optional<std::uint64_t> positive_cap(std::int64_t n) {
  return n > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// The usable rules of the pieces: CP932, at least two characters; merged
// when their CP932 forms are equal. The failing piece's number otherwise.
std::expected<std::vector<std::string>, std::uint64_t> filename_rules_of(const std::vector<std::string>& pieces,
                                                                         std::uint64_t& merged) {
  std::vector<std::string> rules;
  std::set<std::string> forms;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto trimmed = std::string(trim_blanks(pieces[i]));
    if (trimmed.empty()) continue;
    auto form = encoding::encode_cp932(trimmed);
    if (!form) return std::unexpected(i + 1);
    std::uint64_t characters = 0;
    for (std::size_t at = 0; at < form->size(); ++at) {
      const auto byte = static_cast<unsigned char>((*form)[at]);
      if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) ++at;
      ++characters;
    }
    if (characters < 2) return std::unexpected(i + 1);
    if (!forms.insert(*form).second) {
      ++merged;
      continue;
    }
    rules.push_back(trimmed);
  }
  return rules;
}

Read<ShareValues> read_share_section(const Reader& reader, const settings::OpenNapSettings& base) {
  ShareValues values{base.share_per_user_cap, base.share_server_total_cap, base.min_share_ban_files,
                     base.min_share_ban_bytes, base.min_share_grace_secs, base.share_search_paused,
                     base.prevent_shouting, base.local2global_moderator_only, base.filename_blocklist_enabled,
                     {}, 0, 0};
  auto allow = reader.flag("Share", "Allow");
  if (!allow) return Fail(allow.error());
  if (*allow) values.paused = !**allow;
  for (const auto& [key, target] : std::initializer_list<std::pair<std::string_view, std::optional<std::uint64_t>*>>{
           {"MaxShare", &values.per_user_cap}, {"ServerFilesLimit", &values.server_total_cap},
           {"MinShare", &values.ban_files}}) {
    auto n = reader.integer("Share", key);
    if (!n) return Fail(n.error());
    if (*n) *target = positive_cap(**n);
  }
  auto size = reader.integer("Share", "MinShareSize");
  if (!size) return Fail(size.error());
  if (*size) {
    if (**size >= (std::int64_t{1} << 44)) {
      return Fail(Reader::issue("Share", "MinShareSize", reader.find("Share", "MinShareSize"), R::OutOfRange));
    }
    values.ban_bytes = **size > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(**size) * 1048576)
                                  : std::nullopt;
  }
  auto delay = reader.integer("Share", "MinShareDelay");
  if (!delay) return Fail(delay.error());
  if (*delay) {
    const auto* entry = reader.find("Share", "MinShareDelay");
    if (**delay <= 0) return Fail(Reader::issue("Share", "MinShareDelay", entry, R::OutOfRange));
    if (**delay % 1000 != 0) return Fail(Reader::issue("Share", "MinShareDelay", entry, R::NotWholeSeconds));
    if (**delay % 60000 != 0) return Fail(Reader::issue("Share", "MinShareDelay", entry, R::NotWholeMinutes));
    values.grace_secs = static_cast<std::uint64_t>(**delay / 1000);
  }
  for (const auto& [section, key, target] :
       std::initializer_list<std::tuple<std::string_view, std::string_view, bool*>>{
           {"Channels", "PreventShouting", &values.prevent_shouting},
           {"Share", "Local2GlobalLevel", &values.local2global_moderator_only},
           {"Share", "AutoBanByFilename", &values.filename_blocklist}}) {
    auto value = reader.flag(section, key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  if (const auto* text = reader.find("Share", "AutoBanByFilenameText")) {
    std::vector<std::string> pieces;
    std::string_view rest = text->value;
    while (true) {
      const auto bar = rest.find('|');
      pieces.emplace_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    values.pieces = pieces.size();
    auto rules = filename_rules_of(pieces, values.merged);
    if (!rules) {
      auto issue = Reader::issue("Share", "AutoBanByFilenameText", text, R::InvalidFilenameRule);
      issue.piece = rules.error();
      return Fail(std::move(issue));
    }
    values.filename_rules = std::move(*rules);
  }
  return values;
}

// ---------------------------------------------------------- [Channels]


Read<std::optional<ForceEnterRuleImport>> read_force_enter_channel(const Reader& reader, std::string_view key,
                                                                   std::string_view level_prefix, bool prepend_hash,
                                                                   std::uint64_t max_connections,
                                                                   std::optional<std::uint64_t> connections_line) {
  const auto* channel = reader.find("Channels", key);
  std::vector<settings::ForceEnterLevel> levels;
  bool incomplete = false;
  for (std::uint8_t level = 0; level < 5; ++level) {
    const auto level_key = std::string(level_prefix) + std::to_string(level);
    const auto* entry = reader.find("Channels", level_key);
    if (entry == nullptr) {
      incomplete = true;
      continue;
    }
    if (entry->value == "1") {
      levels.push_back(static_cast<settings::ForceEnterLevel>(level));
    } else if (entry->value != "0") {
      return Fail(Reader::issue("Channels", level_key, entry, R::NotZeroOrOne));
    }
  }
  if (channel == nullptr || channel->value.empty() || incomplete || levels.empty()) {
    return std::optional<ForceEnterRuleImport>();
  }
  const auto name = channels::prefix_channel_hash(channel->value, prepend_hash);
  auto normalized = channels::normalize_channel_name(name);
  if (!normalized) return Fail(Reader::issue("Channels", key, channel, R::InvalidChannelName));
  if (*normalized != name) return Fail(Reader::issue("Channels", key, channel, R::ChannelNameChangedByNormalization));
  if (!channels::channel_key_from_name(*normalized)) return Fail(Reader::issue("Channels", key, channel, R::TooLong));
  auto record = channels::new_registered_channel_from_bytes(*normalized, "", false, 0,
                                                            static_cast<std::uint16_t>(max_connections));
  if (!record) {
    TolvaneConfigIssue issue = Reader::issue("Server", "MaxConnections", nullptr, R::TooSmallForForceEnterChannel);
    issue.line = connections_line;
    return Fail(std::move(issue));
  }
  const bool without_leech = std::find(levels.begin(), levels.end(), settings::ForceEnterLevel::Leech) == levels.end();
  return std::optional<ForceEnterRuleImport>(
      ForceEnterRuleImport{*normalized, std::move(levels), "Channels", std::string(key), std::move(*record), without_leech});
}

Read<ChannelsValues> read_channels_section(const Reader& reader, const settings::OpenNapSettings& base,
                                           std::uint64_t max_connections, const ServerValues& server) {
  ChannelsValues values{};
  values.show_operators = base.show_operators;
  values.timestamp = base.chat_timestamp;
  values.rtf = base.channel_rtf_enabled;
  values.msgserv = base.enable_msgserv;
  values.channel_log = base.channel_log_enabled;
  values.flood_enabled = base.chat_flood_enabled;
  values.autojoin = base.keyword_file_autojoin_enabled;
  values.prepend_hash = base.prepend_channel_hash;
  values.autojoin_prefix = base.keyword_file_autojoin_prefix;
  values.force_enter = base.force_enter;
  values.report_enabled = base.extended_report_enabled;
  values.report_hide = base.extended_report_hide_small_or_hub;
  values.report_port = base.extended_report_port;
  const auto flags = [&reader](std::initializer_list<std::tuple<std::string_view, std::string_view, bool*>> list)
      -> std::expected<void, TolvaneConfigIssue> {
    for (const auto& [section, key, target] : list) {
      auto value = reader.flag(section, key);
      if (!value) return Fail(value.error());
      if (*value) *target = **value;
    }
    return {};
  };
  if (auto done = flags({{"Channels", "ShowOperators", &values.show_operators},
                         {"Channels", "TimeStamp", &values.timestamp},
                         {"Channels", "rtf_enable", &values.rtf},
                         {"Other", "DengonEnabled", &values.msgserv},
                         {"Channels", "SaveChannelLog", &values.channel_log},
                         {"Channels", "FloodEnabled", &values.flood_enabled}});
      !done) {
    return Fail(done.error());
  }
  auto repeat = reader.ranged("Channels", "FloodRepeat", 1, kU32Max);
  if (!repeat) return Fail(repeat.error());
  auto same = reader.ranged("Channels", "FloodSame", 1, kU32Max);
  if (!same) return Fail(same.error());
  if (*same && *repeat && **same >= **repeat) {
    return Fail(Reader::related("Channels", "FloodSame", reader.find("Channels", "FloodSame"), R::ConflictsWith,
                                "Channels", "FloodRepeat"));
  }
  if (*same && *repeat) {
    values.flood = std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(**repeat), static_cast<std::uint32_t>(**same)};
  }
  if (auto done = flags({{"Channels", "ForceEnterFuriwake", &values.autojoin}}); !done) return Fail(done.error());
  if (const auto* prefix = reader.find("Channels", "ChannelsFuriwakeText")) {
    if (has_control_character(prefix->value)) {
      return Fail(Reader::issue("Channels", "ChannelsFuriwakeText", prefix, R::ControlCharacter));
    }
    values.autojoin_prefix = prefix->value;
  }
  if (const auto* irc = reader.find("Channels", "IRCStyle")) {
    if (irc->value == "0") return Fail(Reader::issue("Channels", "IRCStyle", irc, R::OnlyOneAccepted));
    if (irc->value != "1") return Fail(Reader::issue("Channels", "IRCStyle", irc, R::NotZeroOrOne));
    values.prepend_hash = true;
  }
  if (auto done = flags({{"Channels", "ForceEnter", &values.force_enter.enabled}}); !done) return Fail(done.error());
  auto kankin = reader.agreeing("Other", "Other2", "KankinEnabled");
  if (!kankin) return Fail(kankin.error());
  if (*kankin) values.force_enter.confinement_enabled = **kankin;
  if (auto done = flags({{"Share", "AllBlock_NotJoinChannel", &values.force_enter.membership_gate_enabled},
                         {"Share", "AllBlock_ExceptForceChannel", &values.force_enter.exclude_from_membership_gate}});
      !done) {
    return Fail(done.error());
  }
  const auto connections_line = reader.line_of("Server", "MaxConnections");
  if (max_connections > 65535) {
    TolvaneConfigIssue issue = Reader::issue("Server", "MaxConnections", nullptr, R::RejectedByBrellix);
    issue.line = connections_line;
    return Fail(std::move(issue));
  }
  for (const auto& [key, prefix] : {std::pair<std::string_view, std::string_view>{"ForceEnterChannel", "ForceEnter_"},
                                    {"ForceEnterChannel2", "ForceEnter2_"}}) {
    auto rule = read_force_enter_channel(reader, key, prefix, values.prepend_hash, max_connections, connections_line);
    if (!rule) return Fail(rule.error());
    if (!*rule) continue;
    for (const auto& accepted : values.forced) {
      if (ascii_lower(accepted.name) == ascii_lower((*rule)->name)) {
        return Fail(Reader::related("Channels", key, reader.find("Channels", key), R::ConflictsWith, accepted.section,
                                    accepted.key));
      }
    }
    values.forced.push_back(std::move(**rule));
  }
  auto create = reader.flag("Channels", "AllowCreate");
  if (!create) return Fail(create.error());
  if (*create) values.allow_dynamic_create = **create;
  auto per_user = reader.ranged("Channels", "MaxChannels", 1, 15);
  if (!per_user) return Fail(per_user.error());
  if (*per_user) values.per_user = static_cast<std::uint8_t>(**per_user);
  auto total = reader.ranged("Channels", "MaxChannelsTotal", 0, 1023);
  if (!total) return Fail(total.error());
  if (*total) values.total = static_cast<std::uint16_t>(**total);
  auto bytes = reader.ranged("Channels", "MaxChatMessage", 1, 65535);
  if (!bytes) return Fail(bytes.error());
  if (*bytes) values.public_bytes = static_cast<std::uint16_t>(**bytes);
  if (auto done = flags({{"Channels", "NoLeechSecret", &values.leech_identity},
                         {"NewReport", "Enabled", &values.report_enabled}});
      !done) {
    return Fail(done.error());
  }
  auto port = reader.ranged("NewReport", "Port", 1, 65535);
  if (!port) return Fail(port.error());
  if (*port) {
    values.report_port = static_cast<std::uint16_t>(**port);
    if (values.report_enabled &&
        std::find(server.ports.begin(), server.ports.end(), values.report_port) != server.ports.end()) {
      return Fail(Reader::related("NewReport", "Port", reader.find("NewReport", "Port"), R::ConflictsWith, "Server",
                                  "Ports"));
    }
  }
  if (auto done = flags({{"NewReport", "HideHub", &values.report_hide}}); !done) return Fail(done.error());
  return values;
}

// --------------------------------------------------------- the rest

// Redirect: host part without capitals, port 1 to 65535 without a leading zero.
bool is_lowercase_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto host = text.substr(0, colon);
  const auto port = text.substr(colon + 1);
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto number = std::stoul(std::string(port));
  return number >= 1 && number <= 65535;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank_byte(static_cast<unsigned char>(text[at]))) ++at;
    const auto start = at;
    while (at < text.size() && !is_blank_byte(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

}  // namespace tolvane_config

std::string_view reason_code(ConfigReason reason) { return tolvane_config::kReasonCodes[static_cast<std::size_t>(reason)]; }

std::string reason_text(const TolvaneConfigIssue& issue) {
  using namespace tolvane_config;
  const auto text = kReasonTexts[static_cast<std::size_t>(issue.reason)];
  switch (issue.reason) {
    case R::DiffersFrom:
    case R::ConflictsWith:
    case R::ItemCountDiffersFrom:
      return fmt::format(fmt::runtime(text),
                         fmt::format("[{}] {}", issue.related_section.value_or(""), issue.related_key.value_or("")));
    case R::ItemNotZeroOrOne:
    case R::UnmatchableRedirectEntry: return fmt::format(fmt::runtime(text), issue.item.value_or(0));
    case R::InvalidFilenameRule: return fmt::format(fmt::runtime(text), issue.piece.value_or(0));
    case R::LongerThanIniReadBuffer: return fmt::format(fmt::runtime(text), kIniReadBuffer);
    default: return std::string(text);
  }
}

ImportError config_key_error(const TolvaneConfigIssue& issue) {
  ImportError error{ImportErrorKind::ConfigKey};
  error.config_key = ConfigKeyProblem{issue.line,          issue.section,     issue.key,  reason_text(issue),
                                      std::string(reason_code(issue.reason)), issue.related_section,
                                      issue.related_key,   issue.item,        issue.piece};
  return error;
}

std::uint64_t count_known_config_entries(const std::vector<KnownConfigEntry>& known,
                                         const TolvaneConfigDocument& file) {
  std::uint64_t count = 0;
  for (const auto& entry : known) {
    if (persistence::find_entry_ignore_case(file, entry.section, entry.key) != nullptr) ++count;
  }
  return count;
}

}  // namespace brellix::import
