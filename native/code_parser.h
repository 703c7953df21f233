// Source code analysis: parses source text with one of eight tree-sitter grammars and lists the
// imports, call sites and inheritance edges it declares (and, below, its symbols). Plain C++: the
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
// (reserved: symbol records and extract_symbols)

}  // namespace vantrel::code
