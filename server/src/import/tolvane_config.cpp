#include "import/tolvane_config.h"

#include <fmt/format.h>

#include <array>

#include "encoding/cp932.h"
#include "import/tolvane_text.h"
#include "persistence/accounts/small_lookups.h"

namespace brellix::import {

std::string describe(const TolvaneConfigError& error) {
  switch (error.problem) {
    case TolvaneConfigProblem::Undecodable: return "Tolvane config is not valid CP932";
    case TolvaneConfigProblem::Malformed:
      return fmt::format("Tolvane config line {} is neither a section nor a key", error.line);
    case TolvaneConfigProblem::BareLineFeed:
      return fmt::format("Tolvane config line {} ends with LF without CR", error.line);
    case TolvaneConfigProblem::StrayCarriageReturn:
      return fmt::format("Tolvane config line {} has CR that is not followed by LF", error.line);
    case TolvaneConfigProblem::NulCharacter: return fmt::format("Tolvane config line {} contains NUL", error.line);
    case TolvaneConfigProblem::KeyOutsideSection:
      return fmt::format("Tolvane config line {} has a key outside any section", error.line);
    case TolvaneConfigProblem::DuplicateSection:
      return fmt::format("Tolvane config line {} repeats section [{}] (first at line {})", error.line, error.section,
                         error.first);
    case TolvaneConfigProblem::DuplicateKey:
      return fmt::format("Tolvane config line {} repeats [{}] {} (first at line {})", error.line, error.section,
                         error.key, error.first);
  }
  return {};
}

std::string_view issue_code(TolvaneConfigProblem problem) {
  static constexpr std::array<std::string_view, 8> kCodes{
      "config-not-cp932", "config-malformed-line", "config-bare-lf", "config-stray-cr", "config-nul",
      "config-key-outside-section", "config-duplicate-section", "config-duplicate-key"};
  return kCodes[static_cast<std::size_t>(problem)];
}

std::expected<TolvaneConfigDocument, TolvaneConfigError> read_tolvane_config(std::string_view bytes) {
  const auto text = encoding::decode_cp932(bytes);
  if (!text) return std::unexpected(TolvaneConfigError{TolvaneConfigProblem::Undecodable});
  const auto fail = [](TolvaneConfigProblem problem, std::uint64_t line) {
    return std::unexpected(TolvaneConfigError{problem, line});
  };
  TolvaneConfigDocument document;
  std::vector<std::uint64_t> header_lines;
  const auto cut = cut_strict_lines(*text);
  for (const auto& [number, raw] : cut.lines) {
    const auto line = trim_blanks(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      std::string name(trim_blanks(line.substr(1, line.size() - 2)));
      for (std::size_t i = 0; i < document.sections.size(); ++i) {
        if (persistence::ascii_case_insensitive_equal(document.sections[i].name, name)) {
          return std::unexpected(
              TolvaneConfigError{TolvaneConfigProblem::DuplicateSection, number, std::move(name), {}, header_lines[i]});
        }
      }
      document.sections.push_back({std::move(name), {}});
      header_lines.push_back(number);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail(TolvaneConfigProblem::Malformed, number);
    const auto key = trim_blanks(line.substr(0, equals));
    if (key.empty()) return fail(TolvaneConfigProblem::Malformed, number);
    if (document.sections.empty()) return fail(TolvaneConfigProblem::KeyOutsideSection, number);
    auto& section = document.sections.back();
    for (const auto& entry : section.entries) {
      if (persistence::ascii_case_insensitive_equal(entry.key, key)) {
        return std::unexpected(
            TolvaneConfigError{TolvaneConfigProblem::DuplicateKey, number, section.name, std::string(key), entry.line});
      }
    }
    section.entries.push_back({std::string(key), std::string(trim_blanks(line.substr(equals + 1))), number});
  }
  if (cut.fault) {
    const auto problem = cut.fault->problem == LineProblem::BareLineFeed ? TolvaneConfigProblem::BareLineFeed
                         : cut.fault->problem == LineProblem::Nul       ? TolvaneConfigProblem::NulCharacter
                                                                        : TolvaneConfigProblem::StrayCarriageReturn;
    return fail(problem, cut.fault->line);
  }
  return document;
}

}  // namespace brellix::import
