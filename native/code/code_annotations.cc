// The annotation rules of symbol records (see code_parser.h): the words of the enumerations,
// signatures, docstrings, documentation comments and the test conventions of file and symbol
// names.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "code/code_parser.h"
#include "code/code_text.h"

namespace vantrel::code {

using namespace internal;

namespace {

constexpr std::size_t kMaxSignatureBytes = 200;

}  // namespace

std::string_view symbol_kind_name(SymbolKind kind) noexcept {
  switch (kind) {
    case SymbolKind::kClass: return "class";
    case SymbolKind::kFunction: return "function";
    case SymbolKind::kMethod: return "method";
    case SymbolKind::kInterface: return "interface";
    case SymbolKind::kEnum: return "enum";
    case SymbolKind::kType: return "type";
    case SymbolKind::kHook: return "hook";
    case SymbolKind::kComponent: return "component";
    case SymbolKind::kStruct: return "struct";
    case SymbolKind::kUnion: return "union";
    case SymbolKind::kEnumerator: return "enumerator";
    case SymbolKind::kTypedef: return "typedef";
    case SymbolKind::kMacro: return "macro";
    case SymbolKind::kNamespace: return "namespace";
    case SymbolKind::kPrototype: return "prototype";
  }
  return "";
}

std::string_view visibility_name(Visibility visibility) noexcept {
  switch (visibility) {
    case Visibility::kPublic: return "public";
    case Visibility::kPrivate: return "private";
    case Visibility::kInternal: return "internal";
  }
  return "";
}

std::string_view category_name(Category category) noexcept {
  return category == Category::kTest ? "test" : "implementation";
}

std::string symbol_signature(std::string_view construct_text, bool python) {
  // The first line, cut at its first ':' (Python: the colon stays, so what follows it, a one-line
  // body or the return annotation after a typed parameter, goes) or its first '{' (the rest: the
  // brace goes), trimmed. Searching for both stops at once keeps the scan short when a construct
  // and everything nested in it share one long line, as in minified code.
  const std::size_t stop = construct_text.find_first_of(python ? "\n:" : "\n{");
  std::string_view line = construct_text.substr(0, stop);
  if (python && stop != std::string_view::npos && construct_text[stop] == ':') {
    line = construct_text.substr(0, stop + 1);
  }
  return std::string(cut_at_char_boundary(trim(line), kMaxSignatureBytes));
}

std::string clean_docstring(std::string_view literal) {
  std::string_view s = trim(literal);
  // A string prefix (r, b, f, u, rb, ...) is the run of ASCII letters before the first quote.
  std::size_t quote = s.find('"');
  if (quote == std::string_view::npos) quote = s.find('\'');
  if (quote != std::string_view::npos && quote > 0 &&
      std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(quote), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      })) {
    s.remove_prefix(quote);
  }
  for (std::string_view triple : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (s.size() >= 6 && starts_with(s, triple) && ends_with(s, triple)) {
      // The body exactly as written: its leading line break and indentation are kept.
      return std::string(s.substr(3, s.size() - 6));
    }
  }
  return std::string(strip_quotes(s));
}

std::optional<std::string> doc_comment_line(std::string_view comment) {
  // For "//!" the '!' survives: it tells inner doc comments from outer ones.
  if (starts_with(comment, "///") || starts_with(comment, "//!")) {
    return std::string(after_run_of(comment, '/'));
  }
  if (starts_with(comment, "#") && (comment == "#" || !starts_with(comment, "#!"))) {
    return std::string(after_run_of(comment, '#'));
  }
  if (starts_with(comment, "/*")) {
    // Only the delimiters and the blanks and line breaks around them go; inner lines keep their
    // " * " decoration.
    return std::string(strip_chars(comment, "/* \n"));
  }
  return std::nullopt;  // a plain "//" comment or a "#!" line documents nothing
}

bool is_test_file(std::string_view filename) {
  std::string path(filename);
  std::replace(path.begin(), path.end(), '\\', '/');

  std::string_view last;  // the last component that is neither empty nor "."
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view stem;
  if (!last.empty() && last != "..") {
    // A leading dot names a hidden file rather than starting an extension: ".eslintrc" is a stem.
    stem = last.find('.', 1) == std::string_view::npos ? last : last.substr(0, last.rfind('.'));
  }

  const std::string lower_stem = lower_case(stem);
  for (std::string_view marker : {"test_", "_test", "tests", "spec"}) {
    if (lower_stem.find(marker) != std::string::npos) return true;
  }
  return lower_case(path).find("/test") != std::string::npos;
}

bool is_test_name(std::string_view name, std::string_view language) {
  // Go's test runner goes by the exact prefix, so no case folding there.
  if (language == "go") return starts_with(name, "Test") || starts_with(name, "Benchmark");
  const std::string lower = lower_case(name);
  if (language == "javascript" || language == "typescript" || language == "tsx") {
    // Jasmine/Jest/Mocha style suites.
    if (lower == "it" || lower == "describe") return true;
  }
  return starts_with(lower, "test");
}

}  // namespace vantrel::code
