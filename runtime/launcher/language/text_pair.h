#pragma once
// A text of the launcher in both interface languages, and the checks that a
// table of them is whole. Free of platform headers.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/launcher/language/interface_texts.h"

namespace vorla::launcher {

// English for any language but Russian.
constexpr const wchar_t* text_in(const wchar_t* english, const wchar_t* russian, uint32_t language) {
  return language == kLanguageRussian ? russian : english;
}

struct TextPair {
  const wchar_t* english = nullptr;
  const wchar_t* russian = nullptr;

  constexpr const wchar_t* in(uint32_t language) const { return text_in(english, russian, language); }
};

// A row of a table indexed by the enumeration `Id` (flat, so that a row is
// written as {id, english, russian} without nested braces).
template <typename Id>
struct IdText {
  Id id;
  const wchar_t* english = nullptr;
  const wchar_t* russian = nullptr;

  constexpr const wchar_t* in(uint32_t language) const { return text_in(english, russian, language); }
};

// Every row has both texts: a table shorter than its size leaves empty rows.
template <size_t n>
constexpr bool every_pair_present(const std::array<TextPair, n>& table) {
  for (const TextPair& pair : table)
    if (pair.english == nullptr || pair.russian == nullptr) return false;
  return true;
}

// Row i is the text of identifier i, with both languages: the table can be
// indexed by the enumeration.
template <typename Id, size_t n>
constexpr bool indexed_by_id(const std::array<IdText<Id>, n>& table) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<size_t>(table[i].id) != i || table[i].english == nullptr || table[i].russian == nullptr)
      return false;
  }
  return true;
}

}  // namespace vorla::launcher
