#include "persistence/unseen_names.h"

namespace brellix::persistence {

std::optional<std::string> keep_unseen_name(std::unordered_set<std::string>& seen, std::string_view name) {
  if (!seen.emplace(name).second) return std::nullopt;
  return std::string(name);
}

std::optional<nlohmann::json> keep_unseen_name_value(std::unordered_set<std::string>& seen, std::string_view name) {
  auto kept = keep_unseen_name(seen, name);
  if (!kept) return std::nullopt;
  return nlohmann::json(std::move(*kept));
}

}  // namespace brellix::persistence
