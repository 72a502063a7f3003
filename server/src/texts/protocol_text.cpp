#include "texts/protocol_text.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "texts/protocol_text_catalogue.h"

namespace brellix::texts {
namespace {

// The installed table and every table installed before it. Readers load the
// pointer without a lock: tables are immutable and owned by `owned` until the
// process ends, so a pointer once read stays valid. Installers serialise on
// `mutex`, which guards `owned`; the release store publishes the table's
// contents to every reader that loads the pointer.
struct OverrideState {
  std::mutex mutex;
  std::atomic<const OverrideTable*> installed{nullptr};
  std::vector<std::unique_ptr<const OverrideTable>> owned;  // guarded by mutex
};

OverrideState& override_state() {
  static OverrideState state;
  return state;
}

const OverrideTable* installed_table() {
  return override_state().installed.load(std::memory_order_acquire);
}

const CatalogueRow& row(Key key) { return catalogue_row(key_slot(key) % kKeyCount); }

}  // namespace

std::string_view key_section(Key key) { return row(key).section; }
std::string_view key_name(Key key) { return row(key).name; }

std::string_view builtin_protocol_text(Key key, ProtocolLocale locale) {
  const auto& r = row(key);
  return static_cast<std::uint8_t>(locale) == 0 ? r.ja : r.en;
}

std::string_view lookup_protocol_text(Key key, ProtocolLocale locale) {
  if (const OverrideTable* table = installed_table()) {
    const std::size_t slot = key_slot(key);
    if (slot < table->slots.size() && table->slots[slot]) return *table->slots[slot];
  }
  return builtin_protocol_text(key, locale);
}

std::set<std::string_view> extract_placeholders(std::string_view text) {
  std::set<std::string_view> names;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && name.find('{') == std::string_view::npos) names.insert(name);
    pos = close + 1;
  }
  return names;
}

std::optional<std::string> substitute_placeholders(std::string_view text,
                                                   std::span<const TextParam> params) {
  // The placeholder set equals the parameter names exactly when no name is
  // given twice, every placeholder is a parameter and every parameter occurs.
  // Parameter lists are short, so they are searched in place instead of being
  // copied into a map; `used` marks the parameters found in the text.
  if (params.size() > 64) return std::nullopt;
  for (std::size_t i = 0; i < params.size(); ++i) {
    for (std::size_t j = i + 1; j < params.size(); ++j) {
      if (params[i].name == params[j].name) return std::nullopt;
    }
  }
  auto find_param = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == name) return i;
    }
    return params.size();
  };
  std::uint64_t used = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && name.find('{') == std::string_view::npos) {
      const std::size_t index = find_param(name);
      if (index == params.size()) return std::nullopt;
      used |= std::uint64_t{1} << index;
    }
    pos = close + 1;
  }
  const std::uint64_t all =
      params.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << params.size()) - 1;
  if (used != all) return std::nullopt;

  std::string out;
  out.reserve(text.size());
  pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::size_t index =
        name.empty() || name.find('{') != std::string_view::npos ? params.size() : find_param(name);
    if (index < params.size()) {
      out.append(params[index].value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string render_protocol_text(Key key, ProtocolLocale locale,
                                 std::span<const TextParam> params) {
  if (auto text = substitute_placeholders(lookup_protocol_text(key, locale), params)) {
    return std::move(*text);
  }
  const std::string_view builtin = builtin_protocol_text(key, locale);
  if (auto text = substitute_placeholders(builtin, params)) return std::move(*text);
  return std::string(builtin);
}

std::string render_protocol_text(Key key, ProtocolLocale locale,
                                 std::initializer_list<TextParam> params) {
  return render_protocol_text(key, locale,
                              std::span<const TextParam>(params.begin(), params.size()));
}

std::size_t build_override_table(const PackEntries& entries) {
  auto table = std::make_unique<OverrideTable>();
  std::size_t filled = 0;
  PackEntryKey probe;
  for (const Key key : kAllKeys) {
    probe.first.assign(key_section(key));
    probe.second.assign(key_name(key));
    const auto it = entries.find(probe);
    if (it == entries.end()) continue;
    table->slots[key_slot(key)] = it->second;
    ++filled;
  }
  install_override_table(std::move(table));
  return filled;
}

void install_override_table(std::unique_ptr<const OverrideTable> table) {
  auto& state = override_state();
  std::lock_guard lock(state.mutex);
  const OverrideTable* next = table.get();
  if (table) state.owned.push_back(std::move(table));
  state.installed.store(next, std::memory_order_release);
}

}  // namespace brellix::texts
