// The configuration file of a Tolvane data folder: a strict INI reader
// (CRLF line ends only, no stray CR, no NUL, no repeated section or key)
// into sections of key and value texts, each entry with its line. Values
// are not interpreted here. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::import {

struct TolvaneConfigEntry {
  std::string key{};
  std::string value{};
  std::uint64_t line = 0;
  friend bool operator==(const TolvaneConfigEntry&, const TolvaneConfigEntry&) = default;
};
struct TolvaneConfigSection {
  std::string name{};
  std::vector<TolvaneConfigEntry> entries{};
  friend bool operator==(const TolvaneConfigSection&, const TolvaneConfigSection&) = default;
};
struct TolvaneConfigDocument {
  std::vector<TolvaneConfigSection> sections{};
};

enum class TolvaneConfigProblem : std::uint8_t {
  Undecodable, Malformed, BareLineFeed, StrayCarriageReturn, NulCharacter, KeyOutsideSection, DuplicateSection,
  DuplicateKey,
};
struct TolvaneConfigError {
  TolvaneConfigProblem problem = TolvaneConfigProblem::Undecodable;
  std::uint64_t line = 0;
  std::string section{};
  std::string key{};
  std::uint64_t first = 0;
  friend bool operator==(const TolvaneConfigError&, const TolvaneConfigError&) = default;
};
// "Tolvane config line 3 ends with LF without CR", ...
std::string describe(const TolvaneConfigError& error);
// "config-not-cp932", ..., "config-duplicate-key".
std::string_view issue_code(TolvaneConfigProblem problem);

std::expected<TolvaneConfigDocument, TolvaneConfigError> read_tolvane_config(std::string_view bytes);

}  // namespace brellix::import
