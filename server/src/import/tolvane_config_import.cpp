#include "import/tolvane_config_import.h"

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

namespace {

using R = ConfigReason;
using Entry = TolvaneConfigEntry;
using Fail = std::unexpected<TolvaneConfigIssue>;
template <typename T>
using Read = std::expected<T, TolvaneConfigIssue>;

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

using KnownKey = KnownConfigEntry;

// The 154 keys the mapping can take over, in their fixed order.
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

// Reads one document's values; every issue names the key as this server
// spells it, with the entry's line.
class Reader {
 public:
  explicit Reader(const TolvaneConfigDocument& document) : document_(document) {}

  const Entry* find(std::string_view section, std::string_view key) const {
    return persistence::find_entry_ignore_case(document_, section, key);
  }
  bool has(std::string_view section, std::string_view key) const { return find(section, key) != nullptr; }
  std::optional<std::uint64_t> line_of(std::string_view section, std::string_view key) const {
    const auto* entry = find(section, key);
    return entry ? std::optional<std::uint64_t>(entry->line) : std::nullopt;
  }

  static TolvaneConfigIssue issue(std::string_view section, std::string_view key, const Entry* entry, R reason) {
    TolvaneConfigIssue out;
    if (entry != nullptr) out.line = entry->line;
    out.reason = reason;
    out.section = section;
    out.key = key;
    return out;
  }
  static TolvaneConfigIssue related(std::string_view section, std::string_view key, const Entry* entry, R reason,
                                    std::string_view other_section, std::string_view other_key) {
    auto out = issue(section, key, entry, reason);
    out.related_section = std::string(other_section);
    out.related_key = std::string(other_key);
    return out;
  }

  // An optional "-" and one or more digits within 64 bits.
  Read<std::optional<std::int64_t>> integer(std::string_view section, std::string_view key) const {
    const auto* entry = find(section, key);
    if (entry == nullptr) return std::optional<std::int64_t>();
    auto value = parse_integer(entry->value);
    if (!value) return Fail(issue(section, key, entry, R::NotInteger));
    return std::optional<std::int64_t>(*value);
  }
  Read<std::optional<std::int64_t>> ranged(std::string_view section, std::string_view key, std::int64_t low,
                                           std::int64_t high) const {
    auto value = integer(section, key);
    if (!value || !*value) return value;
    if (**value < low || **value > high) return Fail(issue(section, key, find(section, key), R::OutOfRange));
    return value;
  }
  Read<std::optional<bool>> flag(std::string_view section, std::string_view key) const {
    const auto* entry = find(section, key);
    if (entry == nullptr) return std::optional<bool>();
    if (entry->value == "0") return std::optional<bool>(false);
    if (entry->value == "1") return std::optional<bool>(true);
    return Fail(issue(section, key, entry, R::NotZeroOrOne));
  }
  // The same flag in two sections: a value only when both agree.
  Read<std::optional<bool>> agreeing(std::string_view first, std::string_view second, std::string_view key) const {
    auto a = flag(first, key);
    if (!a) return a;
    auto b = flag(second, key);
    if (!b) return b;
    if (!*a || !*b) return std::optional<bool>();
    if (**a != **b) return Fail(related(second, key, find(second, key), R::DiffersFrom, first, key));
    return *a;
  }

  static std::optional<std::int64_t> parse_integer(std::string_view text) {
    const bool negative = text.starts_with('-');
    const auto digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (value > limit) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  }

 private:
  const TolvaneConfigDocument& document_;
};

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

// The common checks of every known key the file holds.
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

struct ServerValues {
  std::vector<std::uint16_t> ports;
  std::uint64_t dropped_port_words = 0;
  std::optional<std::vector<settings::SocketEndpoint>> endpoints;  // with SocketsInterface
  std::optional<std::uint64_t> max_sessions;
  std::optional<std::uint64_t> login_timeout_seconds;
  std::optional<std::string> report_host;
  std::optional<settings::ProtocolLocale> locale;
};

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

struct LoginValues {
  std::optional<bool> allow_unregistered;
  std::optional<bool> hub_mode;
  std::optional<std::uint64_t> unregistered_level;
  std::optional<std::string> login_pass;  // not empty
};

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

struct NoticeValues {
  std::optional<std::string> console_user;
  std::optional<std::uint64_t> console_speed;
  std::optional<settings::RoleLabelSet> level_names;
  std::optional<std::uint64_t> levels_line;
  std::optional<bool> announcement_off;
  std::optional<std::string> announcement_sender;
  std::optional<bool> login_notice_off;
  std::optional<std::string> login_sender;
};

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

struct SearchValues {
  std::uint32_t default_results = 0;
  std::optional<std::uint32_t> rate_limit;
  std::uint32_t remote_max = 0;
  bool remote_enabled = true;
  std::optional<std::uint32_t> browse;
  std::optional<std::uint32_t> remote_browse;
  std::optional<std::uint32_t> owner_cap;
  std::optional<std::uint64_t> line;
};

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

struct ShareValues {
  std::optional<std::uint64_t> per_user_cap, server_total_cap, ban_files, ban_bytes;
  std::uint64_t grace_secs = 0;
  bool paused = false, prevent_shouting = true, local2global_moderator_only = false, filename_blocklist = true;
  std::vector<std::string> filename_rules;
  std::uint64_t pieces = 0, merged = 0;
};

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

struct ChannelsValues {
  bool show_operators, timestamp, rtf, msgserv, channel_log, flood_enabled, autojoin, prepend_hash;
  std::string autojoin_prefix;
  std::optional<std::array<std::uint32_t, 2>> flood;  // total, same
  settings::ForceEnterSettings force_enter;
  std::vector<ForceEnterRuleImport> forced;
  bool allow_dynamic_create = false;
  std::uint8_t per_user = 10;
  std::uint16_t total = 100;
  std::uint16_t public_bytes = 8192;
  bool leech_identity = true;
  bool report_enabled, report_hide;
  std::uint16_t report_port;
};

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

}  // namespace

std::string_view reason_code(ConfigReason reason) { return kReasonCodes[static_cast<std::size_t>(reason)]; }

std::string reason_text(const TolvaneConfigIssue& issue) {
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

std::expected<TolvaneConfigMapping, TolvaneConfigIssue> map_tolvane_config(const TolvaneConfigDocument& document,
                                                                           const ConfigMappingInputs& inputs) {
  const Reader reader(document);
  if (auto common = check_common(reader); !common) return Fail(common.error());

  // 1. Listener, name and language.
  auto server = read_server_keys(reader);
  if (!server) return Fail(server.error());

  // 2. The defaults every absent key takes its value from.
  std::optional<std::string> name = inputs.server_name;
  bool name_from_file = false;
  if (!name && server->report_host) {
    name = server->report_host;
    name_from_file = true;
  }
  const bool given_name = name.has_value();
  if (!name && inputs.host_name && support::is_valid_utf8(*inputs.host_name) &&
      !has_control_character(*inputs.host_name) && !inputs.host_name->empty()) {
    name = inputs.host_name;
  }
  if (!name) return Fail(Reader::issue("Server", "ReportHost", nullptr, R::Missing));
  auto defaults = settings::default_settings_snapshot(*name);
  if (!defaults) {
    if (!given_name) return Fail(Reader::issue("Server", "ReportHost", nullptr, R::Missing));
    return Fail(Reader::issue("Server", "ReportHost", name_from_file ? reader.find("Server", "ReportHost") : nullptr,
                              R::RejectedByBrellix));
  }
  const settings::OpenNapSettings& base = *defaults;
  TolvaneConfigMapping mapping;
  mapping.server_name = *name;
  mapping.dropped_port_words = server->dropped_port_words;
  mapping.points = settings::default_point_settings();

  // 3. Login keys.
  auto login = read_login_keys(reader);
  if (!login) return Fail(login.error());
  if (login->hub_mode) mapping.hub_mode = *login->hub_mode;

  // 4. Console, level names, announcement and login message.
  auto notices = read_notice_keys(reader);
  if (!notices) return Fail(notices.error());

  // 5. Search and browse limits.
  auto search = read_search_keys(reader, base);
  if (!search) return Fail(search.error());

  // 6. The section mappers.
  auto share = read_share_section(reader, base);
  if (!share) return Fail(share.error());
  const std::uint64_t max_connections = server->max_sessions.value_or(base.max_sessions);
  auto channels = read_channels_section(reader, base, max_connections, *server);
  if (!channels) return Fail(channels.error());

  // Redirect and meta ports.
  auto redirect = reader.flag("Other2", "EnableRedirect");
  if (!redirect) return Fail(redirect.error());
  if (*redirect) mapping.redirect_enabled = **redirect;
  if (const auto* ports = reader.find("Other2", "RedirectPort")) {
    if (ports->value.find('"') != std::string::npos) {
      return Fail(Reader::issue("Other2", "RedirectPort", ports, R::DoubleQuote));
    }
    mapping.meta_ports.clear();
    for (const auto field : split_blanks(ports->value)) {
      const auto number = Reader::parse_integer(field);
      if (!number) return Fail(Reader::issue("Other2", "RedirectPort", ports, R::NotInteger));
      if (*number < 1 || *number > 65535) return Fail(Reader::issue("Other2", "RedirectPort", ports, R::OutOfRange));
      const auto port = static_cast<std::uint16_t>(*number);
      if (std::find(mapping.meta_ports.begin(), mapping.meta_ports.end(), port) == mapping.meta_ports.end()) {
        mapping.meta_ports.push_back(port);
      }
    }
  }
  if (mapping.redirect_enabled) {
    const auto* entry = reader.find("Other2", "RedirectPort");
    for (const auto port : mapping.meta_ports) {
      if (std::find(server->ports.begin(), server->ports.end(), port) != server->ports.end()) {
        return Fail(Reader::related("Other2", "RedirectPort", entry, R::ConflictsWith, "Server", "Ports"));
      }
      if (channels->report_enabled && port == channels->report_port) {
        return Fail(Reader::related("Other2", "RedirectPort", entry, R::ConflictsWith, "NewReport", "Port"));
      }
    }
  }
  {
    const auto* servers = reader.find("Other2", "RedirectedServer");
    const auto* checks = reader.find("Other2", "RedirectedServerCheckList");
    std::vector<std::string_view> server_items;
    std::vector<std::string_view> check_items;
    if (servers != nullptr) {
      if (servers->value.find('"') != std::string::npos) {
        return Fail(Reader::issue("Other2", "RedirectedServer", servers, R::DoubleQuote));
      }
      server_items = split_blanks(servers->value);
      for (std::size_t i = 0; i < server_items.size(); ++i) {
        if (!is_lowercase_host_port(server_items[i])) {
          auto issue = Reader::issue("Other2", "RedirectedServer", servers, R::UnmatchableRedirectEntry);
          issue.item = i + 1;
          return Fail(std::move(issue));
        }
      }
    }
    if (checks != nullptr) {
      if (checks->value.find('"') != std::string::npos) {
        return Fail(Reader::issue("Other2", "RedirectedServerCheckList", checks, R::DoubleQuote));
      }
      check_items = split_blanks(checks->value);
      if (servers != nullptr && check_items.size() != server_items.size()) {
        return Fail(Reader::related("Other2", "RedirectedServerCheckList", checks, R::ItemCountDiffersFrom, "Other2",
                                    "RedirectedServer"));
      }
      for (std::size_t i = 0; i < check_items.size(); ++i) {
        if (check_items[i] != "0" && check_items[i] != "1") {
          auto issue = Reader::issue("Other2", "RedirectedServerCheckList", checks, R::ItemNotZeroOrOne);
          issue.item = i + 1;
          return Fail(std::move(issue));
        }
      }
    }
    if (servers != nullptr && checks != nullptr) {
      for (std::size_t i = 0; i < server_items.size(); ++i) {
        mapping.redirect_entries.push_back({std::string(server_items[i]), check_items[i] == "1"});
      }
    }
  }

  // Attestation.
  settings::ConsentSettings consent = base.consent;
  if (notices->login_notice_off) consent.enabled = false;
  if (auto validated = reader.flag("NewReport", "Attest_Enable"); !validated) return Fail(validated.error());
  auto attempts = reader.ranged("NewReport", "Attest_Cnt", 0, 65535);
  if (!attempts) return Fail(attempts.error());
  if (*attempts) {
    consent.mistype_ban_enabled = **attempts != 0;
    if (**attempts != 0) {
      consent.mistype_ban_attempts = static_cast<std::uint16_t>(**attempts);
      consent.mistype_ban_hours = 24;
    }
  }
  auto days = reader.ranged("NewReport", "Attest_Day", 1, 65535);
  if (!days) return Fail(days.error());
  if (*days) consent.retention_days = static_cast<std::uint16_t>(**days);
  for (const auto& [key, target] : {std::pair<std::string_view, bool*>{"Attest_Upload", &consent.transfer_block},
                                    {"Attest_Write", &consent.chat_block}}) {
    auto value = reader.flag("NewReport", key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }

  // [Server] limits.
  settings::OpenNapSettings limits = base;
  if (auto stats = reader.integer("Server", "Stats"); !stats) {
    return Fail(stats.error());
  } else if (*stats) {
    const std::int64_t n = **stats;
    const std::int64_t seconds = n / 1000 + (n % 1000 != 0 ? 1 : 0);
    if (seconds >= 15 && seconds <= 300) {
      limits.stats_push_secs = static_cast<std::uint64_t>(seconds);
    } else {
      observability::write_event_line("BRELLIX_TOLVANE_IMPORT_DEGRADED error_id=stats-out-of-range");
    }
  }
  auto accept = reader.ranged("Server", "MaxAccept", 0, 65535);
  if (!accept) return Fail(accept.error());
  if (*accept) limits.max_new_logins_per_minute = static_cast<std::uint16_t>(**accept);
  auto cooldown = reader.flag("Server", "ReconnectDelay");
  if (!cooldown) return Fail(cooldown.error());
  if (*cooldown) limits.reconnect_cooldown_enabled = **cooldown;
  auto ignore = reader.ranged("Server", "MaxIgnoreList", 0, 256);
  if (!ignore) return Fail(ignore.error());
  if (*ignore) limits.max_ignore_list_entries = static_cast<std::uint16_t>(**ignore);
  auto clones = reader.ranged("Server", "MaxClones", 0, 65535);
  if (!clones) return Fail(clones.error());
  if (*clones) limits.max_connections_per_ip = static_cast<std::uint16_t>(**clones);
  auto hot = reader.integer("Server", "MaxHotList");
  if (!hot) return Fail(hot.error());
  if (*hot) {
    if (**hot < 0) return Fail(Reader::issue("Server", "MaxHotList", reader.find("Server", "MaxHotList"), R::OutOfRange));
    mapping.hot_list_unlimited = **hot > 256;
    limits.max_hotlist_entries = mapping.hot_list_unlimited ? 0 : static_cast<std::uint16_t>(**hot);
  }
  auto version = reader.flag("Server", "VersionCheck");
  if (!version) return Fail(version.error());
  if (*version) limits.update_check_enabled = **version;
  auto no_save = reader.flag("Server", "NoSaveLeech");
  if (!no_save) return Fail(no_save.error());
  if (*no_save) limits.leech_history_persistence = !**no_save;

  // Identity and password block lists.
  settings::OpenNapSettings blocks = base;
  auto id_enabled = reader.agreeing("Other2", "Other5", "BlockIdNameEnabled");
  if (!id_enabled) return Fail(id_enabled.error());
  if (*id_enabled) blocks.user_id_blacklist_enabled = **id_enabled;
  if (const auto* fragment = reader.find("Other5", "BlockIdName")) {
    for (const std::string_view separator : {"\t", " ", ",", "|", "\xE3\x80\x80"}) {
      if (fragment->value.find(separator) != std::string::npos) {
        return Fail(Reader::issue("Other5", "BlockIdName", fragment, R::Separator));
      }
    }
    if (!fragment->value.empty()) mapping.user_id_fragments.push_back(fragment->value);
  }
  if (const auto* denied = reader.find("Other6", "BlockPassword")) {
    std::string_view rest = denied->value;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      const auto piece = rest.substr(0, space);
      if (!piece.empty() && std::find(mapping.password_deny_entries.begin(), mapping.password_deny_entries.end(),
                                      piece) == mapping.password_deny_entries.end()) {
        mapping.password_deny_entries.emplace_back(piece);
      }
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  auto length_enabled = reader.flag("Other6", "BlockPasswordLengthEnable");
  if (!length_enabled) return Fail(length_enabled.error());
  if (*length_enabled) blocks.password_minimum_length_enabled = **length_enabled;
  auto length = reader.ranged("Other6", "BlockPasswordLength", 1, 255);
  if (!length) return Fail(length.error());
  if (*length) blocks.password_minimum_length = static_cast<std::uint8_t>(**length);

  // [Blocked].
  std::vector<settings::ClientBlockRule> client_rules;
  std::string rejection;
  auto use_custom = reader.ranged("Blocked", "UseCustomMessage", 0, 2);
  if (!use_custom) return Fail(use_custom.error());
  if (*use_custom && **use_custom == 1) {
    if (const auto* message = reader.find("Blocked", "CustomMessage")) {
      if (message->value.find('$') != std::string::npos) {
        return Fail(Reader::issue("Blocked", "CustomMessage", message, R::DollarSign));
      }
      rejection = message->value;
    }
  }
  const auto rule = [&rejection](std::string pattern, std::string_view key) {
    return settings::ClientBlockRule{true, std::move(pattern), settings::ClientBlockMatchMode::Prefix, rejection,
                                     fmt::format("Tolvane [Blocked] {}", key)};
  };
  auto floodster = reader.flag("Blocked", "Floodster");
  if (!floodster) return Fail(floodster.error());
  if (*floodster && **floodster) client_rules.push_back(rule("floodster", "Floodster"));
  for (int i = 0; i < 32; ++i) {
    const auto key = "CustomClient" + std::to_string(i);
    const auto* entry = reader.find("Blocked", key);
    if (entry == nullptr || entry->value.empty()) continue;
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < entry->value.size(); ++characters) {
      if (!support::next_code_point(entry->value, offset)) ++offset;
    }
    if (characters > 32) return Fail(Reader::issue("Blocked", key, entry, R::TooLong));
    client_rules.push_back(rule(entry->value, key));
  }

  // Ratings and points.
  auto rating = reader.agreeing("Share", "Other5", "EnableRating");
  if (!rating) return Fail(rating.error());
  if (*rating) mapping.points.enabled = **rating;
  for (const auto& [key, target] : std::initializer_list<std::pair<std::string_view, std::int64_t*>>{
           {"RatingThreshold", &mapping.points.channel_message_credit},
           {"RatingDefault", &mapping.points.initial_grant},
           {"RatingSearch", &mapping.points.accepted_search_cost},
           {"RatingDown", &mapping.points.transfer_requester_cost},
           {"RatingUp", &mapping.points.transfer_sharer_reward}}) {
    auto value = reader.ranged("Other5", key, 0, std::numeric_limits<std::int64_t>::max());
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  auto mod_only = reader.agreeing("Share", "Other5", "RatingMod");
  if (!mod_only) return Fail(mod_only.error());
  if (*mod_only) mapping.points.user_transfer_mod_plus_only = **mod_only;
  for (const auto& [key, block, given] :
       std::initializer_list<std::tuple<std::string_view, settings::PointBlockSettings*, bool*>>{
           {"SearchDomShare", &mapping.points.browse_queue_block, &mapping.browse_queue_block_given},
           {"SearchSearchBlockShare", &mapping.points.search_block, &mapping.search_block_given}}) {
    auto value = reader.ranged("Share", key, 0, std::numeric_limits<std::int64_t>::max());
    if (!value) return Fail(value.error());
    if (*value) {
      *given = true;
      block->share_count.enabled = **value != 0;
      if (**value != 0) block->share_count.value = static_cast<std::uint64_t>(**value);
    }
  }

  // 7. Link and compatibility keys.
  for (const auto& [section, key, target] :
       std::initializer_list<std::tuple<std::string_view, std::string_view, bool*>>{
           {"Server", "SyncRegistered", &mapping.sync_registrations},
           {"Server", "SyncBans", &mapping.sync_bans},
           {"Servers", "AcceptRemoteUserRegistrations", &mapping.accept_remote_user_registrations},
           {"Other7", "CryptID_Enable", &mapping.compat_login}}) {
    auto value = reader.flag(section, key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }
  if (const auto* key = reader.find("Other7", "CryptID_Key")) {
    if (has_control_character(key->value)) return Fail(Reader::issue("Other7", "CryptID_Key", key, R::ControlCharacter));
    if (!key->value.empty()) mapping.compat_key = key->value;
  }

  // 8. Log switches and the console's user mode.
  if (const auto* mode = reader.find("Console", "UserMode")) {
    const auto value = Reader::parse_integer(mode->value);
    if (!value) return Fail(Reader::issue("Console", "UserMode", mode, R::NotInteger));
    if (*value < 0) return Fail(Reader::issue("Console", "UserMode", mode, R::OutOfRange));
    const auto bits = static_cast<std::uint64_t>(*value);
    if ((bits & 0x7FFFFFFFC0080000ull) != 0) {
      return Fail(Reader::issue("Console", "UserMode", mode, R::UnknownUserModeBits));
    }
    constexpr std::uint64_t kHideable = 0x1671DFF0;
    for (const auto& category : protocol::kUserModeCategories) {
      if ((bits & category.bit) == 0) continue;
      if ((category.bit & kHideable) != 0) {
        mapping.hidden_notice_modes.emplace(category.keyword);
      } else {
        mapping.discarded_user_mode_tokens.emplace_back(category.keyword);
      }
    }
    for (const std::uint8_t bit : {std::uint8_t{0}, std::uint8_t{3}}) {
      if ((bits >> bit) & 1) mapping.discarded_user_mode_state_bits.push_back(bit);
    }
  }
  for (const auto& [key, target] : {std::pair<std::string_view, bool*>{"Login", &mapping.log_login_logout},
                                    {"Search", &mapping.log_search_requests},
                                    {"Transfers", &mapping.log_file_transfers}}) {
    auto value = reader.flag("Log", key);
    if (!value) return Fail(value.error());
    if (*value) *target = **value;
  }

  // 9. The common password, kept as a retained hash only.
  std::optional<std::string> pass_hash;
  if (login->login_pass) {
    auto hashed = settings::hash_common_password(*login->login_pass);
    if (!hashed) return Fail(Reader::issue("Server", "LoginPass", reader.find("Server", "LoginPass"), R::InvalidPassword));
    auto checked = settings::check_common_password_hash_text(std::move(*hashed));
    if (!checked) {
      return Fail(Reader::issue("Server", "LoginPass", reader.find("Server", "LoginPass"), R::RejectedByBrellix));
    }
    pass_hash = std::move(*checked);
  }

  // 10. The snapshot.
  const auto* host_entry = reader.find("Server", "ReportHost");
  const auto refused = [host_entry] { return Fail(Reader::issue("Server", "ReportHost", host_entry, R::RejectedByBrellix)); };
  const auto endpoints = server->endpoints.value_or(base.endpoints);
  const auto max_sessions = server->max_sessions.value_or(base.max_sessions);
  const auto timeout = server->login_timeout_seconds.value_or(base.login_timeout.seconds);
  const bool allow_unregistered = login->allow_unregistered.value_or(base.allow_unregistered);
  const auto unregistered_level = login->unregistered_level.value_or(base.unregistered_level);
  settings::OpenNapSettings snapshot;
  if (inputs.target) {
    // Listener keys the file does not give keep the target's values: an
    // import never moves a served listener to the defaults.
    const auto& held = *inputs.target;
    auto listened = settings::apply_listener_settings(
        settings::clone_settings_snapshot(held), server->endpoints.value_or(held.endpoints),
        server->max_sessions.value_or(held.max_sessions),
        server->login_timeout_seconds ? settings::LoginTimeout{*server->login_timeout_seconds, 0} : held.login_timeout);
    if (!listened) return refused();
    auto named = settings::apply_checked_settings_text(std::move(*listened), server->report_host.value_or(*name));
    if (!named) return refused();
    snapshot = std::move(*named);
    if (server->locale) snapshot.protocol_locale = *server->locale;
  } else {
    auto built = settings::new_settings_snapshot(endpoints, max_sessions, 65535, timeout, 0, *name,
                                                 server->locale.value_or(base.protocol_locale), allow_unregistered,
                                                 std::nullopt, unregistered_level);
    if (!built) return refused();
    snapshot = std::move(*built);
  }
  auto logged = settings::apply_login_settings(std::move(snapshot), allow_unregistered, unregistered_level, false,
                                               std::nullopt);
  if (!logged) return refused();
  snapshot = std::move(*logged);
  snapshot.common_password.reset();
  snapshot.retained_common_password_hash = pass_hash;

  // 11. The records, in their fixed order.
  const auto line_or = [](std::optional<std::uint64_t> line, std::string_view section, std::string_view key) {
    TolvaneConfigIssue issue = Reader::issue(section, key, nullptr, R::RejectedByBrellix);
    issue.line = line;
    return Fail(std::move(issue));
  };
  auto consoled = settings::set_console_username(std::move(snapshot), notices->console_user.value_or(base.console_username));
  if (!consoled) return line_or(reader.line_of("Console", "User"), "Console", "User");
  snapshot = std::move(*consoled);
  const auto speed = notices->console_speed.value_or(base.console_speed);
  if (speed > 10) {
    TolvaneConfigIssue issue = Reader::issue("Console", "Speed", reader.find("Console", "Speed"), R::OutOfRange);
    return Fail(std::move(issue));
  }
  snapshot.console_speed = static_cast<std::uint8_t>(speed);
  auto labelled = settings::apply_role_display_names(std::move(snapshot), notices->level_names.value_or(base.role_display_names));
  if (!labelled) return line_or(notices->levels_line, "Levels", "Leech");
  snapshot = std::move(*labelled);
  const bool announcement = notices->announcement_off ? false : base.announcement_enabled;
  auto announced = settings::apply_announcement_settings(
      std::move(snapshot), announcement, base.announcement_interval_days, base.announcement_max_deliveries,
      notices->announcement_sender.value_or(base.announcement_sender), base.announcement_body);
  if (!announced) return line_or(reader.line_of("Announcements", "User"), "Announcements", "User");
  snapshot = std::move(*announced);
  const bool login_notice = notices->login_notice_off ? false : base.login_notice_enabled;
  std::string notice_body = snapshot.login_notice_body;
  auto noticed = settings::apply_login_notice_settings(std::move(snapshot), login_notice,
                                                       notices->login_sender.value_or(base.login_message_sender),
                                                       std::move(notice_body));
  if (!noticed) return line_or(reader.line_of("Other", "LoginIMUser"), "Other", "LoginIMUser");
  snapshot = std::move(*noticed);

  // Search.
  const bool search_valid =
      search->default_results != 0 && search->remote_max != 0 && search->owner_cap.value_or(1) != 0 &&
      search->browse.value_or(1) != 0 && search->remote_browse.value_or(1) != 0 &&
      (!search->rate_limit || (*search->rate_limit >= 1 && *search->rate_limit <= 20));
  if (!search_valid) return line_or(search->line, "Server", "DefSearchResults");
  snapshot.search_default_results = search->default_results;
  snapshot.combined_query_rate_limit = search->rate_limit;
  snapshot.remote_search_max_results = search->remote_max;
  snapshot.remote_search_enabled = search->remote_enabled;
  snapshot.browse_max_results = search->browse;
  snapshot.remote_browse_max_results = search->remote_browse;
  snapshot.search_owner_result_cap = search->owner_cap;

  // Share.
  if (share->per_user_cap == std::optional<std::uint64_t>(0) || share->server_total_cap == std::optional<std::uint64_t>(0)) {
    return line_or(reader.line_of("Share", "Allow"), "Share", "Allow");
  }
  snapshot.share_search_paused = share->paused;
  snapshot.share_per_user_cap = share->per_user_cap;
  snapshot.share_server_total_cap = share->server_total_cap;
  snapshot.min_share_ban_files = share->ban_files;
  snapshot.min_share_ban_bytes = share->ban_bytes;
  snapshot.min_share_grace_secs = share->grace_secs;
  snapshot.min_share_ban_combination = base.min_share_ban_combination;
  snapshot.prevent_shouting = share->prevent_shouting;
  snapshot.local2global_moderator_only = share->local2global_moderator_only;
  snapshot.filename_blocklist_enabled = share->filename_blocklist;
  if (const auto& external = snapshot.local2global_external_address) {
    const auto& o = external->octets;
    const bool private_address = (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) || o[0] == 10 || o[0] == 127 ||
                                 (o[0] == 169 && o[1] == 254) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
                                 (o[0] == 192 && o[1] == 168);
    if (private_address) return line_or(reader.line_of("Share", "Local2GlobalLevel"), "Share", "Local2GlobalLevel");
  }
  mapping.filename_rules = share->filename_rules;
  mapping.filename_pieces = share->pieces;
  mapping.filename_merged_rules = share->merged;

  // Channels.
  snapshot.show_operators = channels->show_operators;
  snapshot.chat_timestamp = channels->timestamp;
  snapshot.channel_rtf_enabled = channels->rtf;
  snapshot.enable_msgserv = channels->msgserv;
  snapshot.channel_log_enabled = channels->channel_log;
  snapshot.keyword_file_autojoin_enabled = channels->autojoin;
  snapshot.keyword_file_autojoin_prefix = channels->autojoin_prefix;
  snapshot.prepend_channel_hash = channels->prepend_hash;
  auto rules = snapshot.force_enter.rules;
  snapshot.force_enter = channels->force_enter;
  snapshot.force_enter.rules = std::move(rules);
  snapshot.extended_report_enabled = channels->report_enabled;
  snapshot.extended_report_hide_small_or_hub = channels->report_hide;
  const auto window = channels->flood ? 10u : base.chat_flood_window_seconds;
  const auto total = channels->flood ? (*channels->flood)[0] : base.chat_flood_total_message_count;
  const auto same = channels->flood ? (*channels->flood)[1] : base.chat_flood_same_message_count;
  const auto mute_minutes = snapshot.chat_flood_mute_minutes;
  auto flooded = settings::set_chat_flood_settings(std::move(snapshot), channels->flood_enabled, window, same, total,
                                                   mute_minutes);
  if (!flooded) return line_or(reader.line_of("Channels", "FloodRepeat"), "Channels", "FloodRepeat");
  snapshot = std::move(*flooded);
  if (channels->report_port == 0) return line_or(reader.line_of("NewReport", "Port"), "NewReport", "Port");
  snapshot.extended_report_port = channels->report_port;
  mapping.allow_dynamic_create = channels->allow_dynamic_create;
  mapping.max_channels_per_user = channels->per_user;
  mapping.max_channels_total = channels->total;
  mapping.max_channel_public_bytes = channels->public_bytes;
  mapping.anonymous_leech_identity = channels->leech_identity;
  mapping.max_channels_line = reader.line_of("Channels", "MaxChannels");
  mapping.forced_channels = std::move(channels->forced);

  // Consent.
  settings::ConsentSettings rebuilt = consent;
  rebuilt.body = snapshot.consent.body;
  rebuilt.accept_phrase = snapshot.consent.accept_phrase;
  auto consented = settings::apply_consent_settings(std::move(snapshot), std::move(rebuilt));
  if (!consented) return line_or(reader.line_of("NewReport", "Attest_Cnt"), "NewReport", "Attest_Cnt");
  snapshot = std::move(*consented);

  // Server limits and the update check.
  if (limits.max_ignore_list_entries > 256) return line_or(reader.line_of("Server", "MaxIgnoreList"), "Server", "MaxIgnoreList");
  if (limits.max_connections_per_ip > 256) {
    return Fail(Reader::issue("Server", "MaxClones", reader.find("Server", "MaxClones"), R::OutOfRange));
  }
  if (limits.max_hotlist_entries > 256) return line_or(reader.line_of("Server", "MaxHotList"), "Server", "MaxHotList");
  const std::string endpoint = snapshot.update_check_endpoint;
  auto checked = settings::apply_update_check_settings(std::move(snapshot), limits.update_check_enabled, endpoint);
  if (!checked) return line_or(reader.line_of("Server", "VersionCheck"), "Server", "VersionCheck");
  snapshot = std::move(*checked);
  snapshot.stats_push_secs = limits.stats_push_secs;
  snapshot.max_new_logins_per_minute = limits.max_new_logins_per_minute;
  snapshot.max_ignore_list_entries = limits.max_ignore_list_entries;
  snapshot.max_connections_per_ip = limits.max_connections_per_ip;
  snapshot.max_hotlist_entries = limits.max_hotlist_entries;
  snapshot.reconnect_cooldown_enabled = limits.reconnect_cooldown_enabled;
  snapshot.leech_history_persistence = limits.leech_history_persistence;

  // Password length.
  snapshot.user_id_blacklist_enabled = blocks.user_id_blacklist_enabled;
  if (blocks.password_minimum_length == 0) {
    return line_or(reader.line_of("Other6", "BlockPasswordLength"), "Other6", "BlockPasswordLength");
  }
  snapshot.password_minimum_length_enabled = blocks.password_minimum_length_enabled;
  snapshot.password_minimum_length = blocks.password_minimum_length;

  // Client block rules.
  auto blocked = settings::apply_client_block_rules(std::move(snapshot), std::move(client_rules));
  if (!blocked) return line_or(reader.line_of("Blocked", "Floodster"), "Blocked", "Floodster");
  snapshot = std::move(*blocked);

  // 12. The result.
  snapshot.default_ban_timeout_secs = 604800;
  mapping.settings = std::move(snapshot);
  mapping.imported_key_count = count_known_config_entries(known_keys(), document);
  return mapping;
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
