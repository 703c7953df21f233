// The words of a symbol record's kind, visibility and category as strs, each made once per
// process: every symbol row of both extension modules shares them.
#ifndef VANTREL_PY_CODE_WORDS_H_
#define VANTREL_PY_CODE_WORDS_H_

#include <array>
#include <cstddef>
#include <utility>

#include "code/code_parser.h"
#include "module/py_results.h"

namespace vantrel {

template <typename Enum, typename Name, std::size_t... I>
std::array<ConstantStr, sizeof...(I)> enum_words(Name name, std::index_sequence<I...>) {
  return {ConstantStr(name(static_cast<Enum>(I)).data())...};
}

// The str of an enumerator, the enumerators being 0 .. Count - 1.
template <typename Enum, std::size_t Count, typename Name>
ConstantStr& enum_word(Enum value, Name name) {
  static std::array<ConstantStr, Count> words =
      enum_words<Enum>(name, std::make_index_sequence<Count>{});
  return words[static_cast<std::size_t>(value)];
}

inline ConstantStr& kind_str(code::SymbolKind kind) {
  constexpr std::size_t count = static_cast<std::size_t>(code::SymbolKind::kPrototype) + 1;
  return enum_word<code::SymbolKind, count>(kind, code::symbol_kind_name);
}

inline ConstantStr& visibility_str(code::Visibility visibility) {
  constexpr std::size_t count = static_cast<std::size_t>(code::Visibility::kInternal) + 1;
  return enum_word<code::Visibility, count>(visibility, code::visibility_name);
}

inline ConstantStr& category_str(code::Category category) {
  constexpr std::size_t count = static_cast<std::size_t>(code::Category::kImplementation) + 1;
  return enum_word<code::Category, count>(category, code::category_name);
}

}  // namespace vantrel

#endif  // VANTREL_PY_CODE_WORDS_H_
