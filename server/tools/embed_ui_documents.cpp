// Build tool: checks the interface locale documents and writes the C++ source
// that embeds them. Each document must be one JSON object of strings with no
// key given twice; anything else fails the build with the document's name.
//
// Usage: embed_ui_documents <output.cpp> <locale> <file> [<locale> <file>...]
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr std::string_view kDelimiter = "brellix_ui";

bool fail(const std::string& message) {
  std::fprintf(stderr, "embed_ui_documents: %s\n", message.c_str());
  return false;
}

bool check_document(const std::string& file, const std::string& text) {
  std::set<std::string> keys;
  bool duplicate = false;
  const nlohmann::json::parser_callback_t callback =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        return true;
      };
  const auto json = nlohmann::json::parse(text, callback, false);
  if (json.is_discarded()) return fail(file + " is not valid JSON");
  if (!json.is_object()) return fail(file + " must hold one JSON object");
  if (duplicate) return fail(file + " gives a key twice");
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return fail(file + ": the value of \"" + key + "\" is not a string");
  }
  if (text.find(")" + std::string(kDelimiter) + "\"") != std::string::npos) {
    return fail(file + " contains the embedding delimiter");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    fail("usage: embed_ui_documents <output.cpp> <locale> <file> [<locale> <file>...]");
    return 2;
  }
  std::ostringstream out;
  out << "// Generated from the interface locale documents by embed_ui_documents.\n"
      << "#include \"texts/ui_locale_documents.h\"\n\n"
      << "namespace brellix::texts {\n\n"
      << "const std::array<EmbeddedUiDocument, " << (argc - 2) / 2 << "> kEmbeddedUiDocuments{{\n";
  for (int i = 2; i < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      fail(std::string("cannot read ") + argv[i + 1]);
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!check_document(argv[i + 1], text)) return 1;
    out << "    {\"" << argv[i] << "\", R\"" << kDelimiter << "(" << text << ")" << kDelimiter
        << "\"},\n";
  }
  out << "}};\n\n}  // namespace brellix::texts\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    fail(std::string("cannot write ") + argv[1]);
    return 1;
  }
  return 0;
}
