// C and C++ definitions for the extended symbol rules: which constructs define what, under which
// name and scope. The symbol walk of code_symbols.cc turns what these rules find into records
// (span, signature, documentation, parent). Internal to the source-code subsystem.
#pragma once

#include <string_view>
#include <vector>

#include "code/code_front_end.h"

namespace vantrel::code::internal {

// The text of a node, given the whole text of its tree. When the whole text is valid UTF-8 every
// node lies on character boundaries, so no node needs its own check.
class SourceText {
 public:
  // `utf8`: whether all of `code` is valid UTF-8 (is_valid_utf8).
  SourceText(std::string_view code, bool utf8) : code_(code), utf8_(utf8) {}
  std::string_view of(TSNode node) const {
    if (!utf8_) return node_text(node, code_);
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    if (end < start || end > code_.size()) return {};
    return code_.substr(start, end - start);
  }
  std::string_view trimmed(TSNode node) const { return trim(of(node)); }
  std::string_view code() const { return code_; }

 private:
  std::string_view code_;
  bool utf8_;
};

// One definition made by a C or C++ node.
struct CDefinition {
  SymbolKind kind = SymbolKind::kFunction;
  std::string_view name;
  // The qualifier of a qualified name: "Foo" for "void Foo::bar() {}", "a" for "namespace a::b".
  std::string_view scope;
};

// What the walk does at a node besides recording its definitions.
struct CVisit {
  bool descend = true;          // walk the node's children
  std::string_view scope_name;  // non-empty: the definitions below the node have this parent
  bool type_scope = false;      // that scope is a class, struct, union or enum
};

// The rules of one grammar ("c" or "cpp"); constant after construction, so one instance per
// grammar serves every thread.
class CFamilyRules {
 public:
  static const CFamilyRules& of(Language language);

  // Appends the definitions `node` makes to `out`. `in_type` tells whether the nearest enclosing
  // scope is a type, whose functions are methods.
  CVisit visit(TSNode node, bool in_type, const SourceText& text,
               std::vector<CDefinition>& out) const;

  // Whether the node is a preprocessor definition (its text ends with its line break).
  bool is_macro(TSNode node) const;

 private:
  explicit CFamilyRules(Language language);

  struct Name {
    std::string_view name;
    std::string_view scope;
  };

  bool function_name(TSNode declarator, const SourceText& text, Name& out) const;
  bool callable_name(TSNode node, const SourceText& text, Name& out) const;
  std::string_view type_name(TSNode node, const SourceText& text, std::string_view* scope) const;
  std::string_view typedef_name(TSNode declarator, const SourceText& text) const;
  void add_declarations(TSNode node, bool in_type, const SourceText& text,
                        std::vector<CDefinition>& out) const;
  bool add_wrapped_prototype(TSNode node, bool in_type, const SourceText& text,
                             std::vector<CDefinition>& out) const;
  bool add_split_prototype(TSNode node, bool in_type, const SourceText& text,
                           std::vector<CDefinition>& out) const;
  void add_damaged_declaration(TSNode node, bool in_type, const SourceText& text,
                               std::vector<CDefinition>& out) const;
  CVisit visit_namespace(TSNode node, const SourceText& text, std::vector<CDefinition>& out) const;
  TSNode inner_declarator(TSNode node) const;

  KindTable kinds_;
  TSFieldId declarator_ = 0, name_ = 0, body_ = 0, scope_ = 0;
};

// A C or C++ construct's signature: its text up to its body (all of it for a declaration), white
// space runs made single spaces, at most 200 bytes of whole characters; a macro's first line.
std::string c_family_signature(TSNode construct, TSNode body, bool macro, const SourceText& text);

}  // namespace vantrel::code::internal
