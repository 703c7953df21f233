// Source code analysis: parses source text with one of eight tree-sitter grammars and lists the
// definitions, imports, call sites and inheritance edges it declares. Plain C++: the
// module boundary turns these records into Python values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::code {

// True iff `language` is exactly one of "python", "javascript", "typescript", "tsx", "rust", "go",
// "c", "cpp" (byte for byte: no case folding, no trimming, no aliases). Parses nothing.
bool is_language_supported(std::string_view language);

// ---- Imports ----

// The modules, packages, crates and include files that `code` imports, each once, in the order of
// first appearance; never an empty string. Empty for blank code or an unsupported language;
// syntax errors never fail, constructs outside the damaged region are still found.
std::vector<std::string> extract_imports(std::string_view code, std::string_view language);

// ---- Calls ----

enum class CallType : std::uint8_t { kFunctionCall, kMethodCall };

// "function_call" or "method_call".
std::string_view call_type_name(CallType type);

// One call site (Python and Go only).
struct CallRecord {
  std::string callee;                   // the called name or method name
  std::uint64_t line = 0;               // 1-based row of the call
  CallType call_type = CallType::kFunctionCall;
  std::optional<std::string> context;   // Python: enclosing control-flow labels, nearest first
  std::optional<std::string> receiver;  // the receiver when it is a plain name, or "[chained]"
  bool is_recursive = false;            // Python: callee == current_function_name

  bool operator==(const CallRecord& other) const;
};

// The call sites of `code` in pre-order (an outer call before the calls inside it). Only "python"
// and "go" have rules; other languages give an empty list, as does blank code.
std::vector<CallRecord> extract_calls(std::string_view code, std::string_view language,
                                      std::optional<std::string_view> current_function_name);

// ---- Relationships ----

enum class Relation : std::uint8_t { kExtends, kImplements };

// "extends" or "implements".
std::string_view relation_name(Relation relation);

// One inheritance edge declared by a class.
struct RelationshipRecord {
  std::string source;  // the declaring class
  std::string target;  // the base class or interface
  Relation relation = Relation::kExtends;
  std::uint64_t line = 0;    // 1-based row of the class (Python) or of the clause (TypeScript)
  float confidence = 1.0f;   // always 1: every edge is read straight off the syntax tree

  bool operator==(const RelationshipRecord& other) const;
};

// The inheritance edges of `code` in pre-order. Only "python", "typescript" and "tsx" have rules;
// other languages give an empty list, as does blank code.
std::vector<RelationshipRecord> extract_relationships(std::string_view code,
                                                      std::string_view language);

// ---- Symbols and annotations ----

// What a symbol record says a definition is.
enum class SymbolKind : std::uint8_t {
  kClass,
  kFunction,
  kMethod,
  kInterface,
  kEnum,
  kType,
  kHook,
  kComponent,
  // Found only by the rules of the search command's extraction (SymbolRules::extended):
  kStruct,
  kUnion,
  kEnumerator,
  kTypedef,
  kMacro,
  kNamespace,
  kPrototype,  // a function declared without its body
};
enum class Visibility : std::uint8_t { kPublic, kPrivate, kInternal };
enum class Category : std::uint8_t { kTest, kImplementation };

// The words Python sees for each enumerator ("class", "public", "test", ...): string literals,
// so data() is NUL-terminated and lives for the whole process.
std::string_view symbol_kind_name(SymbolKind kind) noexcept;
std::string_view visibility_name(Visibility visibility) noexcept;
std::string_view category_name(Category category) noexcept;

// One named definition of a source file. Every string is an independent copy of source text.
struct SymbolRecord {
  std::string name;
  SymbolKind kind = SymbolKind::kFunction;
  std::uint64_t line_start = 0;  // 1-based row of the construct's first byte
  std::uint64_t line_end = 0;    // 1-based row of the construct's end
  std::string signature;       // first line of the construct, at most 200 bytes of whole characters
  std::optional<std::string> docstring;
  std::optional<std::string> parent;  // enclosing class or impl target
  Visibility visibility = Visibility::kPublic;
  Category category = Category::kImplementation;
  // The trait a Rust impl block implements, for the functions it defines; set only by the
  // extended rules.
  std::optional<std::string> trait;

  bool operator==(const SymbolRecord& other) const {
    return name == other.name && kind == other.kind && line_start == other.line_start &&
           line_end == other.line_end && signature == other.signature &&
           docstring == other.docstring && parent == other.parent &&
           visibility == other.visibility && category == other.category && trait == other.trait;
  }
  bool operator!=(const SymbolRecord& other) const { return !(*this == other); }
};

// The definitions of `code` (UTF-8) in `language` ("python", "javascript", "typescript", "tsx",
// "go", "rust"; "c" and "cpp" parse but yield none), in pre-order of their syntax nodes.
// "typescript" becomes "tsx" when `filename` ends with ".tsx" in any case; `filename` also marks
// test files. Blank code, an unknown language or a failed parse give an empty vector; syntax
// errors never fail. Walks iteratively, so nesting depth costs heap, not stack. Thread-safe.
std::vector<SymbolRecord> extract_symbols(std::string_view code, std::string_view language,
                                          std::string_view filename);

// The annotation rules on their own, for tests and for callers that have the texts already.

// First line of a construct's text, trimmed; Python keeps it up to and including the first ':',
// other languages drop everything from the first '{'. Cut to at most 200 bytes without splitting
// a UTF-8 character.
std::string symbol_signature(std::string_view construct_text, bool python);

// The text of a Python string literal without its prefix and quotes; a triple-quoted body is kept
// exactly as written.
std::string clean_docstring(std::string_view literal);

// The documentation line a comment contributes ("///", "//!", "#" and "/*" comments), or nothing
// for a comment that carries none (a plain "//" or a "#!" line). `comment` must be trimmed.
std::optional<std::string> doc_comment_line(std::string_view comment);

// Whether a file name (either slash) names test code: its stem holds "test_", "_test", "tests" or
// "spec", or its path holds "/test", ignoring case.
bool is_test_file(std::string_view filename);

// Whether a symbol name is a test by the conventions of `language`.
bool is_test_name(std::string_view name, std::string_view language);

// Full Unicode lower-casing (default locale rules, Final_Sigma included) of UTF-8 text.
std::string lower_case(std::string_view text);

}  // namespace vantrel::code
