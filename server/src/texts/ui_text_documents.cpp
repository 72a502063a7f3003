#include "texts/ui_text_documents.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "texts/ui_locale_documents.h"

namespace brellix::texts {
namespace {

[[noreturn]] void stop_on_broken_document(std::string_view locale) {
  std::fprintf(stderr, "built-in interface document \"%.*s\" is not a JSON object of texts\n",
               static_cast<int>(locale.size()), locale.data());
  std::abort();
}

UiDocument parse_document(const EmbeddedUiDocument& embedded) {
  const auto json = nlohmann::json::parse(embedded.json, nullptr, false);
  if (!json.is_object()) stop_on_broken_document(embedded.locale);
  UiDocument document;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) stop_on_broken_document(embedded.locale);
    document.emplace(key, value.get<std::string>());
  }
  return document;
}

const std::vector<std::pair<std::string_view, UiDocument>>& documents() {
  static const auto parsed = [] {
    std::vector<std::pair<std::string_view, UiDocument>> all;
    for (const auto& embedded : kEmbeddedUiDocuments) {
      all.emplace_back(embedded.locale, parse_document(embedded));
    }
    return all;
  }();
  return parsed;
}

}  // namespace

const UiDocument* builtin_ui_document(std::string_view locale) {
  for (const auto& [name, document] : documents()) {
    if (name == locale) return &document;
  }
  return nullptr;
}

std::optional<std::string_view> admin_text(std::string_view locale, std::string_view key) {
  const UiDocument* document = builtin_ui_document(locale);
  if (!document) return std::nullopt;
  const auto it = document->find(key);
  if (it == document->end()) return std::nullopt;
  return it->second;
}

}  // namespace brellix::texts
