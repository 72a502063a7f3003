// The settings enumerations: small closed sets written in the settings
// documents as fixed, case-sensitive words. A value is one byte numbered in the
// order of its table's words; writing always emits the word.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brellix::settings {

enum class ClientBlockMatchMode : std::uint8_t { Exact, Prefix, Contains };
enum class ForceEnterLevel : std::uint8_t { Leech, User, Moderator, Admin, Elite };
enum class TransferRequestBlockUnit : std::uint8_t { Minutes, Hours, Days };
enum class TransferRequestBlockMethod : std::uint8_t { Block, Leech, Ban };
// "or" before "and": the opposite order of PointBlockCombination.
enum class MinShareCombination : std::uint8_t { Or, And };
// The language of the protocol texts: 0 Japanese, 1 English.
enum class ProtocolLocale : std::uint8_t { JaJp, En };
// The tag `mode` of the common entrance password document.
enum class CommonPasswordMode : std::uint8_t { Disabled, Required };
enum class PointSizeUnit : std::uint8_t { Mb, Gb };
enum class PointBlockCombination : std::uint8_t { And, Or };

// Word table of each enumeration, value i at position i.
template <typename E>
struct EnumWords;

template <>
struct EnumWords<ClientBlockMatchMode> {
  static constexpr std::array<std::string_view, 3> kWords{"exact", "prefix", "contains"};
};
template <>
struct EnumWords<ForceEnterLevel> {
  static constexpr std::array<std::string_view, 5> kWords{"leech", "user", "moderator", "admin",
                                                          "elite"};
};
template <>
struct EnumWords<TransferRequestBlockUnit> {
  static constexpr std::array<std::string_view, 3> kWords{"minutes", "hours", "days"};
};
template <>
struct EnumWords<TransferRequestBlockMethod> {
  static constexpr std::array<std::string_view, 3> kWords{"block", "leech", "ban"};
};
template <>
struct EnumWords<MinShareCombination> {
  static constexpr std::array<std::string_view, 2> kWords{"or", "and"};
};
template <>
struct EnumWords<ProtocolLocale> {
  static constexpr std::array<std::string_view, 2> kWords{"ja-JP", "en"};
};
template <>
struct EnumWords<CommonPasswordMode> {
  static constexpr std::array<std::string_view, 2> kWords{"disabled", "required"};
};
template <>
struct EnumWords<PointSizeUnit> {
  static constexpr std::array<std::string_view, 2> kWords{"mb", "gb"};
};
template <>
struct EnumWords<PointBlockCombination> {
  static constexpr std::array<std::string_view, 2> kWords{"and", "or"};
};

template <typename E>
concept SettingsEnum = requires { EnumWords<E>::kWords; };

// The word written for a value.
template <SettingsEnum E>
constexpr std::string_view word(E value) {
  return EnumWords<E>::kWords[static_cast<std::size_t>(value)];
}

// Exact byte comparison with the table: no case folding, no trimming.
template <SettingsEnum E>
constexpr std::optional<E> match_word(std::string_view text) {
  const auto& words = EnumWords<E>::kWords;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> entries);

// "unknown variant `{word}`, expected {words}".
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words);

template <SettingsEnum E>
std::string unknown_variant_message(std::string_view text) {
  return unknown_variant_message(text, EnumWords<E>::kWords);
}

}  // namespace brellix::settings
