// Everything the search command reads from one source file, from a single parse: imports,
// definitions under the extended symbol rules and, on request, inheritance edges and call sites.
// Plain C++; the command's own extension module turns the result into Python values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "code/code_parser.h"

namespace vantrel::code {

struct FileExtraction {
  std::vector<std::string> imports;             // as extract_imports
  std::vector<SymbolRecord> symbols;            // extended rules (see SymbolRules)
  std::vector<RelationshipRecord> relationships;  // as extract_relationships; empty unless deep
  std::vector<CallRecord> calls;                // as extract_calls; empty unless deep
};

// One parse of `code` in `language` (a "typescript" file named *.tsx parses as TSX), then the
// walks. `filename` marks test code as in extract_symbols. Blank code, an unknown language or a
// failed parse give an empty result; syntax errors never fail. Every walk is iterative, so deep
// nesting costs heap, not stack. Thread-safe; touches no Python object.
FileExtraction extract_file(std::string_view code, std::string_view language,
                            std::string_view filename, bool deep);

}  // namespace vantrel::code
