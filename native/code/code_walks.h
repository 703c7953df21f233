// The walks of source-code analysis over a parsed tree, one per extraction. Each extraction
// function of code_parser.h is parse_named (code_front_end.h) followed by one of these walks; a
// caller that wants several results from one text parses it once and runs the walks it needs over
// the same tree. Internal to the source-code subsystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/code_front_end.h"

namespace vantrel::code::internal {

// `root` is the root of a tree parsed from `code` in `language`; every walk is one iterative
// pre-order pass (depth costs heap, not stack), copies its strings out of `code` and is
// thread-safe.

// The language whose grammar parses a file: "typescript" files named *.tsx (any case) are "tsx".
std::string_view dialect_for(std::string_view language, std::string_view filename);

// As extract_imports (code_imports.cc).
std::vector<std::string> walk_imports(TSNode root, std::string_view code, Language language);

// As extract_calls (code_calls.cc): empty for languages other than Python and Go.
std::vector<CallRecord> walk_calls(TSNode root, std::string_view code, Language language,
                                   std::optional<std::string_view> current_function_name);

// As extract_relationships (code_relationships.cc): empty for languages other than Python,
// TypeScript and TSX.
std::vector<RelationshipRecord> walk_relationships(TSNode root, std::string_view code,
                                                   Language language);

// Which symbol rules a walk applies. The defaults are exactly extract_symbols' rules. `extended`
// adds what the search command asks for: C and C++ definitions (code_c_family.h), every type of
// a grouped Go declaration with Go's own kinds (struct, interface, type) and methods with their
// receiver type as parent, Rust trait impls carrying the trait, Rust type aliases and macros.
struct SymbolRules {
  bool extended = false;
};

// As extract_symbols (code_symbols.cc) under `rules`; `test_file` puts every record in the test
// category.
std::vector<SymbolRecord> walk_symbols(TSNode root, std::string_view code, Language language,
                                       bool test_file, SymbolRules rules);

}  // namespace vantrel::code::internal
