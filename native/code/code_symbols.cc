// Symbols (see extract_symbols in code_parser.h): one pre-order pass that decides, by the rules
// of the language, which nodes define what and under which parent; SymbolAnnotator
// (code_symbol_records.h) annotates each record, and C and C++ definitions come from
// code_c_family.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "code/code_symbol_records.h"

namespace vantrel::code {

using namespace internal;

namespace {

// One pre-order pass collecting symbol records. The enclosing-class names of the open levels are
// kept on a stack as the walk enters and leaves the nodes that set them, so nesting depth costs
// heap memory, never native stack.
class SymbolWalk {
 public:
  SymbolWalk(std::string_view code, Language language, bool test_file, SymbolRules rules)
      : annotator_(code, language, test_file, rules),
        kind_of_(symbol_kinds(language)),
        fields_(symbol_fields(language)),
        language_(language),
        javascript_family_(is_javascript_family(language)),
        typescript_(language == Language::kTypeScript || language == Language::kTsx),
        extended_(rules.extended),
        c_family_(annotator_.c_family()) {}

  bool enter(const WalkPosition& at) {
    if (c_family_ != nullptr) return enter_c_family(at);
    const TSNode node = at.node();
    const std::uint8_t kind = kind_of_(node);
    if (kind == kOtherNode) return true;
    if (javascript_family_ && kind == kLexicalDeclaration) {
      // Arrow-function constants; whatever their bodies define stays unreported.
      add_arrow_constants(at);
      return false;
    }
    if (language_ == Language::kRust && kind == kImplItem) {
      enter_impl_block(at);
      return true;
    }
    if (extended_ && language_ == Language::kGo && kind == kTypeDeclaration) {
      add_go_types(at);
      return true;
    }
    TSNode name{};  // Go's type declarations find it in their first type_spec
    const std::optional<SymbolKind> symbol = symbol_kind_of(node, kind, name);
    if (!symbol) return true;
    if (kind != kTypeDeclaration) name = field_by_id(node, fields_.name);
    if (!ts_node_is_null(name)) add_definition(at, kind, *symbol, name);
    return true;
  }

  void leave(const WalkPosition& at) {
    if (!parents_.empty() && parents_.back().depth == at.depth()) parents_.pop_back();
  }

  std::vector<SymbolRecord> take() { return std::move(records_); }

 private:
  struct Parent {
    std::size_t depth;  // of the node that set it; it holds for that node's descendants
    std::string name;
    bool type_scope = true;            // a class or type, whose functions are its methods
    std::optional<std::string> trait;  // of a Rust impl block (extended rules)
  };

  void push_parent(const WalkPosition& at, std::string name, bool type_scope = true) {
    parents_.push_back({at.depth(), std::move(name), type_scope, std::nullopt});
  }

  // Rust: an impl block is no symbol itself; its target type is the parent of what it defines,
  // and under the extended rules its trait goes with it.
  void enter_impl_block(const WalkPosition& at) {
    const TSNode target = field_by_id(at.node(), fields_.type);
    if (ts_node_is_null(target)) return;
    push_parent(at, std::string(trimmed_text(target)));
    const TSNode trait = field_by_id(at.node(), fields_.trait);
    if (extended_ && !ts_node_is_null(trait)) parents_.back().trait = trimmed_text(trait);
  }

  // A statement that the grammar's error recovery read as a method ("if (x) {...}" in a class
  // body it could not parse): a method named by a statement keyword in a file with a syntax
  // error. (Methods may be called return or throw, and are, in code that parses.)
  static bool is_recovered_statement(const WalkPosition& at, std::string_view name) {
    static constexpr std::string_view kKeywords[] = {"if",  "for",   "while", "switch", "return",
                                                     "do",  "else",  "try",   "throw",  "const",
                                                     "let", "var"};
    bool keyword = false;
    for (std::string_view word : kKeywords) keyword = keyword || word == name;
    if (!keyword || at.depth() == 0) return false;
    return ts_node_has_error(at.ancestor(at.depth() - 1));  // the walk's start: the whole file
  }

  // What the node of `kind` defines under the rules of the walk's language, or none. A Go type
  // declaration also points `name` at its name (see go_type_declaration).
  std::optional<SymbolKind> symbol_kind_of(TSNode node, std::uint8_t kind, TSNode& name) {
    switch (language_) {
      case Language::kPython:
        if (kind == kClassDefinition) return SymbolKind::kClass;
        if (kind == kFunctionDefinition) return SymbolKind::kFunction;
        return std::nullopt;
      case Language::kJavaScript:
      case Language::kTypeScript:
      case Language::kTsx:
        if (kind == kClassDeclaration) return SymbolKind::kClass;
        if (kind == kMethodDefinition) return SymbolKind::kMethod;
        if (kind == kFunctionDeclaration) return SymbolKind::kFunction;
        if (typescript_ && kind == kEnumDeclaration) return SymbolKind::kEnum;
        if (typescript_ && kind == kInterfaceDeclaration) return SymbolKind::kInterface;
        if (typescript_ && kind == kTypeAliasDeclaration) return SymbolKind::kType;
        if (extended_ && typescript_ && kind == kAbstractClassDeclaration) {
          return SymbolKind::kClass;
        }
        if (extended_ && typescript_ && kind == kAbstractMethodSignature) {
          return SymbolKind::kMethod;
        }
        return std::nullopt;
      case Language::kGo:
        if (kind == kTypeDeclaration) return go_type_declaration(node, name);
        if (kind == kMethodDeclaration) return SymbolKind::kMethod;
        if (kind == kFunctionDeclaration) return SymbolKind::kFunction;
        return std::nullopt;
      case Language::kRust:
        if (kind == kStructItem || kind == kEnumItem) return SymbolKind::kClass;
        if (kind == kTraitItem) return SymbolKind::kInterface;
        if (kind == kFunctionItem) return SymbolKind::kFunction;
        if (extended_ && kind == kTypeItem) return SymbolKind::kType;
        if (extended_ && kind == kMacroDefinition) return SymbolKind::kMacro;
        return std::nullopt;
      case Language::kC:
      case Language::kCpp:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Records the definition named by `name` that the node at `at`, of `kind`, makes.
  void add_definition(const WalkPosition& at, std::uint8_t kind, SymbolKind symbol,
                      TSNode name) {
    const TSNode node = at.node();
    // A function anywhere below a class, or inside an impl block, is one of its methods.
    if (symbol == SymbolKind::kFunction && !parents_.empty()) symbol = SymbolKind::kMethod;
    if (extended_ && javascript_family_ && kind == kMethodDefinition &&
        is_recovered_statement(at, trimmed_text(name))) {
      return;
    }
    SymbolRecord& record = add_record(at, std::string(trimmed_text(name)), symbol);
    record.visibility = annotator_.visibility_of(node, record.name);
    if (extended_ && kind == kMethodDeclaration && language_ == Language::kGo) {
      record.parent = go_receiver_type(node);
    }
    // Only classes hand their name down; structs, traits, Go types and interfaces do not.
    if ((language_ == Language::kPython && kind == kClassDefinition) ||
        (javascript_family_ && (kind == kClassDeclaration || kind == kAbstractClassDeclaration))) {
      push_parent(at, record.name);
    }
  }

  // C and C++ (extended rules): CFamilyRules says what the node defines.
  bool enter_c_family(const WalkPosition& at) {
    const bool in_type = !parents_.empty() && parents_.back().type_scope;
    found_.clear();
    const CVisit visit = c_family_->visit(at.node(), in_type, annotator_.source(), found_);
    for (const CDefinition& definition : found_) {
      SymbolRecord& record = add_record(at, std::string(definition.name), definition.kind);
      if (!definition.scope.empty()) record.parent = std::string(definition.scope);
    }
    if (!visit.scope_name.empty()) {
      push_parent(at, std::string(visit.scope_name), visit.type_scope);
    }
    return visit.descend;
  }

  // Go (extended rules): every type a declaration defines, of kind struct, interface or type.
  // A declaration of one type is the construct itself; each type of a grouped declaration
  // ("type ( ... )") is its own construct, documented by the comments just before it.
  void add_go_types(const WalkPosition& at) {
    const std::vector<TSNode> specs = children(at.node());
    std::size_t defined = 0;
    for (const TSNode spec : specs) {
      const std::uint8_t kind = kind_of_(spec);
      defined += kind == kTypeSpec || kind == kTypeAlias ? 1 : 0;
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const std::uint8_t kind = kind_of_(specs[i]);
      if (kind != kTypeSpec && kind != kTypeAlias) continue;
      const TSNode name = field_by_id(specs[i], fields_.name);
      if (ts_node_is_null(name)) continue;
      SymbolKind symbol = SymbolKind::kType;
      const TSNode type = field_by_id(specs[i], fields_.type);
      if (kind == kTypeSpec && !ts_node_is_null(type)) {
        if (kind_of_(type) == kStructType) symbol = SymbolKind::kStruct;
        if (kind_of_(type) == kInterfaceType) symbol = SymbolKind::kInterface;
      }
      SymbolRecord& record =
          defined == 1
              ? add_record(at, std::string(trimmed_text(name)), symbol)
              : add_record_at(specs[i], annotator_.comments_before(specs.data(), i),
                              std::string(trimmed_text(name)), symbol);
      record.visibility = annotator_.visibility_of(specs[i], record.name);
    }
  }

  // The type a Go method's receiver names, without '*', parentheses or type arguments:
  // "T" of "(t *T)", "(T)" and "(m *Map[K, V])".
  std::optional<std::string> go_receiver_type(TSNode method) const {
    const TSNode receivers = field_by_id(method, fields_.receiver);
    if (ts_node_is_null(receivers) || ts_node_named_child_count(receivers) == 0) return {};
    TSNode type = field_by_id(ts_node_named_child(receivers, 0), fields_.type);
    while (!ts_node_is_null(type)) {
      const std::string_view kind = node_kind(type);
      if (kind == "type_identifier") return std::string(trimmed_text(type));
      if (kind == "generic_type") {
        type = field_by_id(type, fields_.type);
      } else if ((kind == "pointer_type" || kind == "parenthesized_type") &&
                 ts_node_named_child_count(type) > 0) {
        type = ts_node_named_child(type, 0);
      } else {
        return {};
      }
    }
    return {};
  }

  // Go: the first type_spec of a declaration decides, later specs of a grouped declaration give
  // nothing. Points `name` at that spec's name (a null node when it has none).
  std::optional<SymbolKind> go_type_declaration(TSNode declaration, TSNode& name) {
    name = TSNode{};
    std::optional<SymbolKind> symbol;
    for_each_child(declaration, [&](TSNode child) {
      if (kind_of_(child) != kTypeSpec) return true;
      name = field_by_id(child, fields_.name);
      const TSNode type = field_by_id(child, fields_.type);
      symbol = !ts_node_is_null(type) && kind_of_(type) == kInterfaceType ? SymbolKind::kInterface
                                                                          : SymbolKind::kClass;
      return false;
    });
    return symbol;
  }

  void add_arrow_constants(const WalkPosition& at) {
    // Every record of one declaration shares its span, signature and documentation.
    const SymbolRecord* first = nullptr;
    for_each_child(at.node(), [&](TSNode declarator) {
      if (kind_of_(declarator) != kVariableDeclarator) return;
      const TSNode name_node = field_by_id(declarator, fields_.name);
      if (ts_node_is_null(name_node)) return;
      const std::string_view name = trimmed_text(name_node);
      if (starts_with(name, "[") || starts_with(name, "{")) return;  // destructuring
      const TSNode value = field_by_id(declarator, fields_.value);
      if (ts_node_is_null(value) || kind_of_(value) != kArrowFunction) return;
      if (first == nullptr) {
        add_record(at, std::string(name), arrow_function_kind(name));
        first = &records_.back();
        return;
      }
      SymbolRecord copy = *first;  // (copied out first: emplacing may move the records)
      copy.name = name;
      copy.kind = arrow_function_kind(name);
      copy.category = annotator_.category_of(copy.name);
      records_.push_back(std::move(copy));
      first = &records_.back();
    });
  }

  // React naming conventions: "use" and useX are hooks, a capitalised name is a component.
  static SymbolKind arrow_function_kind(std::string_view name) {
    // "use" is three ASCII bytes, so the fourth character starts at byte 3.
    if (name == "use" ||
        (starts_with(name, "use") && is_upper_case_letter(code_point_at(name, 3)))) {
      return SymbolKind::kHook;
    }
    return is_upper_case_letter(code_point_at(name, 0)) ? SymbolKind::kComponent
                                                        : SymbolKind::kFunction;
  }

  // A record for the construct at `at` (the walk's current node), public and with the walk's
  // parent; the caller fixes the visibility where the language has a rule for it.
  SymbolRecord& add_record(const WalkPosition& at, std::string name, SymbolKind symbol) {
    return add_record_at(at.node(), docstring_of(at), std::move(name), symbol);
  }

  // As add_record, for a construct other than the walk's current node.
  SymbolRecord& add_record_at(TSNode construct, std::optional<std::string> docstring,
                              std::string name, SymbolKind symbol) {
    SymbolRecord& r = records_.emplace_back();
    r.name = std::move(name);
    r.kind = symbol;
    annotator_.set_span_and_signature(r, construct);
    r.docstring = std::move(docstring);
    if (!parents_.empty()) {
      r.parent = parents_.back().name;
      r.trait = parents_.back().trait;
    }
    r.visibility = Visibility::kPublic;
    r.category = annotator_.category_of(r.name);
    return r;
  }

  std::optional<std::string> docstring_of(const WalkPosition& at) {
    if (std::optional<std::string> doc = annotator_.python_docstring(at.node())) return doc;
    return leading_comments(at);
  }

  // The documentation comments directly before the construct, earliest first. Any other sibling
  // in between (an attribute, a decorator, the "export" keyword) ends the search. The walk has the
  // preceding siblings at hand; tree-sitter's own sibling lookup would descend from the root.
  // Under the extended rules, a construct wrapped by "export" (JavaScript, TypeScript) or
  // "template <...>" (C++) is documented by the comments that touch its wrapper.
  std::optional<std::string> leading_comments(const WalkPosition& at) {
    const auto [siblings, count] = at.preceding_siblings();
    std::optional<std::string> doc = annotator_.comments_before(siblings, count);
    if (doc || !extended_ || !is_wrapper(at.parent())) return doc;
    const auto [outer, outer_count] = at.parent_preceding_siblings();
    return outer == nullptr ? doc : annotator_.comments_before(outer, outer_count, true);
  }

  bool is_wrapper(TSNode parent) const {
    if (ts_node_is_null(parent)) return false;
    const std::string_view kind = node_kind(parent);
    return (javascript_family_ && kind == "export_statement") ||
           (language_ == Language::kCpp && kind == "template_declaration");
  }

  std::string_view trimmed_text(TSNode node) const { return annotator_.trimmed_text(node); }

  const SymbolAnnotator annotator_;
  const KindTable& kind_of_;
  const SymbolFields& fields_;
  const Language language_;
  const bool javascript_family_;
  const bool typescript_;
  const bool extended_;
  const CFamilyRules* const c_family_;  // C and C++ under the extended rules, else null
  std::vector<CDefinition> found_;  // scratch for enter_c_family
  std::vector<Parent> parents_;  // nearest enclosing class last
  std::vector<SymbolRecord> records_;
};

}  // namespace

std::vector<SymbolRecord> extract_symbols(std::string_view code, std::string_view language,
                                          std::string_view filename) {
  if (is_blank(code)) return {};
  Language lang{};
  std::optional<ParsedSource> parsed = parse_named(code, dialect_for(language, filename), &lang);
  if (!parsed) return {};
  return walk_symbols(parsed->root(), code, lang, is_test_file(filename), SymbolRules{});
}

std::string_view internal::dialect_for(std::string_view language, std::string_view filename) {
  // TSX is a dialect of TypeScript that only the file name tells apart.
  if (language == "typescript" && ends_with(lower_case(filename), ".tsx")) return "tsx";
  return language;
}

std::vector<SymbolRecord> internal::walk_symbols(TSNode root, std::string_view code,
                                                 Language language, bool test_file,
                                                 SymbolRules rules) {
  SymbolWalk walk(code, language, test_file, rules);
  PreorderWalk::run(
      root, [&](const WalkPosition& at) { return walk.enter(at); },
      [&](const WalkPosition& at) { walk.leave(at); });
  return walk.take();
}

}  // namespace vantrel::code
