// Build tool: writes the C++ source that embeds every file of a folder as the
// administration interface's file table: {"/relative/path", bytes, content
// type}, sorted by path, the type following the file's extension. Only
// written when the text changed, so an unchanged bundle compiles nothing.
//
// Usage: embed_folder <folder> <output.cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string_view content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The bytes as adjacent string literals: printable ASCII as it is, every
// other byte (and the quote, backslash and question mark) as a three-digit
// octal escape, which never runs into the next character.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << "\"";
  std::size_t column = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << c;
      ++column;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out << escape;
      column += 4;
    }
    if (column >= 4000) {
      out << "\"\n\"";
      column = 0;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "embed_folder: usage: embed_folder <folder> <output.cpp>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code error;
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).generic_string());
  }
  if (error) {
    std::fprintf(stderr, "embed_folder: cannot read %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::ostringstream out;
  out << "// Generated from the built web interface by embed_folder; do not edit.\n"
      << "#include \"admin/serving/embedded_files.h\"\n\nnamespace brellix::admin {\nnamespace {\n\n";
  std::ostringstream table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(folder / files[i], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "embed_folder: cannot read %s\n", files[i].c_str());
      return 1;
    }
    out << "constexpr char kFile" << i << "[] =\n";
    write_literal(out, bytes);
    out << ";\n\n";
    table << "    {\"/" << files[i] << "\", std::string_view(kFile" << i << ", " << bytes.size() << "), \""
          << content_type(files[i]) << "\"},\n";
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n" << table.str() << "};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedFile> embedded_ui_files() { return kFiles; }\n\n}  // namespace brellix::admin\n";
  const std::string text = out.str();
  const fs::path output = argv[2];
  {
    std::ifstream existing(output, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(existing), std::istreambuf_iterator<char>()};
    if (old == text) return 0;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.good()) {
    std::fprintf(stderr, "embed_folder: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
