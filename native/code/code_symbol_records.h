// What the symbol walk (code_symbols.cc) reads and writes besides the tree itself: the node kinds
// and fields its rules look at, and SymbolAnnotator, which fills in a record's span, signature,
// documentation, visibility and category by the rules of its language. Internal to the
// source-code subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "code/code_c_family.h"
#include "code/code_walks.h"

namespace vantrel::code::internal {

// The node kinds the symbol rules look at, numbered as in the list of symbol_kinds (code = index
// + 1).
enum SymbolNodeKind : std::uint8_t {
  kOtherNode,
  kClassDefinition,       // python
  kFunctionDefinition,    // python
  kClassDeclaration,      // javascript family
  kMethodDefinition,      // javascript family
  kFunctionDeclaration,   // javascript family, go
  kEnumDeclaration,       // typescript, tsx
  kInterfaceDeclaration,  // typescript, tsx
  kTypeAliasDeclaration,  // typescript, tsx
  kLexicalDeclaration,    // javascript family
  kVariableDeclarator,    // javascript family
  kArrowFunction,         // javascript family
  kTypeDeclaration,       // go
  kTypeSpec,              // go
  kInterfaceType,         // go
  kMethodDeclaration,     // go
  kStructItem,            // rust
  kEnumItem,              // rust
  kTraitItem,             // rust
  kFunctionItem,          // rust
  kImplItem,              // rust
  kVisibilityModifier,    // rust
  kComment,               // every language but rust
  kLineComment,           // rust
  kBlockComment,          // rust
  kExpressionStatement,   // python
  kStringNode,            // python
  kTypeAlias,             // go (extended rules)
  kStructType,            // go (extended rules)
  kTypeItem,              // rust (extended rules)
  kMacroDefinition,       // rust (extended rules)
  kAbstractClassDeclaration,  // typescript (extended rules)
  kAbstractMethodSignature,   // typescript (extended rules)
};

// The kind table of the list above, for `language`'s grammar.
const KindTable& symbol_kinds(Language language);

// The ids of the fields the symbol rules read, per grammar: tree-sitter's lookup by field name
// scans the grammar's field names on every call, the lookup by id does not.
struct SymbolFields {
  TSFieldId name = 0, type = 0, value = 0, body = 0, receiver = 0, trait = 0;
};

// The field ids of `language`'s grammar (0 for a field it lacks).
const SymbolFields& symbol_fields(Language language);

// field() by a cached id; a grammar without that field gives a null node.
inline TSNode field_by_id(TSNode node, TSFieldId id) {
  return id == 0 ? TSNode{} : ts_node_child_by_field_id(node, id);
}

// The annotations of the records of one walk over one text. Constant after construction; valid
// while the text is.
class SymbolAnnotator {
 public:
  SymbolAnnotator(std::string_view code, Language language, bool test_file, SymbolRules rules);
  SymbolAnnotator(const SymbolAnnotator&) = delete;
  SymbolAnnotator& operator=(const SymbolAnnotator&) = delete;

  // Sets the record's 1-based line span and its signature from `construct`.
  void set_span_and_signature(SymbolRecord& record, TSNode construct) const;

  // Python: the string literal that opens the construct's body, cleaned (clean_docstring); none
  // when there is none, and in every other language.
  std::optional<std::string> python_docstring(TSNode construct) const;

  // The documentation of the comments that end the first `count` of `siblings` (the siblings
  // before a construct, earliest first; siblings[count] is the construct), one line per comment,
  // or none. With `touching`, and wherever plain line comments document (Go, C and C++ under
  // the extended rules), only the comments that touch the construct count: a blank line ends
  // the run, so that a file's licence block is not the documentation of its first declaration.
  std::optional<std::string> comments_before(const TSNode* siblings, std::size_t count,
                                             bool touching = false) const;

  // The visibility by the language's convention: Go's capitalisation, Rust's "pub", Python's
  // underscores; public elsewhere.
  Visibility visibility_of(TSNode construct, std::string_view name) const;

  // Test when the file is a test file or the name a test name (is_test_name).
  Category category_of(std::string_view name) const;

  // The node's text, or empty when its bytes are not valid UTF-8 (see SourceText).
  std::string_view text(TSNode node) const { return source_.of(node); }
  std::string_view trimmed_text(TSNode node) const { return trim(text(node)); }

  const SourceText& source() const { return source_; }
  // The C and C++ rules under the extended rules, else null.
  const CFamilyRules* c_family() const { return c_family_; }

 private:
  const KindTable& kind_of_;
  const SymbolFields& fields_;
  const Language language_;
  const std::string_view language_name_;
  const bool test_file_;
  const bool line_comments_document_;
  const CFamilyRules* const c_family_;
  // The whole text is checked for UTF-8 once: a per-node check would cost the whole text again
  // for every enclosing definition.
  const SourceText source_;
};

}  // namespace vantrel::code::internal
