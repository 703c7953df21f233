// One parse per file for the search command (see code_extract.h): the walks of code_walks.h
// run one after another over the same tree.
#include "code/code_extract.h"

#include <optional>

#include "code/code_walks.h"

namespace vantrel::code {

using namespace internal;

FileExtraction extract_file(std::string_view code, std::string_view language,
                            std::string_view filename, bool deep) {
  FileExtraction result;
  Language lang{};
  std::optional<ParsedSource> parsed = parse_named(code, dialect_for(language, filename), &lang);
  if (!parsed) return result;
  const TSNode root = parsed->root();
  result.imports = walk_imports(root, code, lang);
  SymbolRules rules;
  rules.extended = true;
  result.symbols = walk_symbols(root, code, lang, is_test_file(filename), rules);
  if (deep) {
    result.relationships = walk_relationships(root, code, lang);
    result.calls = walk_calls(root, code, lang, std::nullopt);
  }
  return result;
}

}  // namespace vantrel::code
