// C and C++ definitions (see code_c_family.h). Declarators nest (a pointer to a function
// returning a pointer...), so every descent through them is a loop, never recursion: a hostile
// declarator costs time in its depth, not native stack.
#include "code/code_c_family.h"

#include <cstddef>
#include <string>

namespace vantrel::code::internal {

namespace {

// Numbered as in the kind list of the constructor (code = index + 1).
enum CKind : std::uint8_t {
  kOther,
  kFunctionDefinition,
  kDeclaration,
  kFieldDeclaration,
  kTypeDefinition,
  kAliasDeclaration,
  kStructSpecifier,
  kUnionSpecifier,
  kEnumSpecifier,
  kClassSpecifier,
  kEnumerator,
  kPreprocDef,
  kPreprocFunctionDef,
  kNamespaceDefinition,
  kFunctionDeclarator,
  kPointerDeclarator,
  kReferenceDeclarator,
  kAttributedDeclarator,
  kParenthesizedDeclarator,
  kArrayDeclarator,
  kQualifiedIdentifier,
  kTemplateType,
  kTemplateFunction,
  kIdentifier,
  kFieldIdentifier,
  kTypeIdentifier,
  kDestructorName,
  kOperatorName,
  kOperatorCast,
  kNamespaceIdentifier,
  kNestedNamespaceSpecifier,
  kPrimitiveType,
  kCompoundStatement,
  kExpressionStatement,
  kPointerTypeDeclarator,
  kPointerExpression,
  kCallExpression,
};

TSFieldId field_id(const TSLanguage* grammar, std::string_view name) {
  return ts_language_field_id_for_name(grammar, name.data(),
                                       static_cast<std::uint32_t>(name.size()));
}

TSNode child_by_id(TSNode node, TSFieldId id) {
  return id == 0 ? TSNode{} : ts_node_child_by_field_id(node, id);
}

// Calls visit(child) for every child of `node` labelled with field `id` (a declaration may have
// several declarators: "int a, f(void);").
template <class Visit>
void for_each_field(TSNode node, TSFieldId id, Visit&& visit) {
  if (id == 0 || ts_node_child_count(node) == 0) return;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      if (ts_tree_cursor_current_field_id(&cursor) == id) visit(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// After the last "::" of a qualified text, trimmed; the text before it is the scope.
std::string_view last_component(std::string_view text, std::string_view* scope) {
  const std::size_t colons = text.rfind("::");
  if (colons == std::string_view::npos) return trim(text);
  if (scope != nullptr) *scope = trim(text.substr(0, colons));
  return trim(text.substr(colons + 2));
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Words that end a type or a statement rather than name a function.
bool is_keyword(std::string_view word) {
  static constexpr std::string_view kKeywords[] = {
      "auto",   "bool",     "char",   "const",    "double",   "else",     "enum",
      "extern", "float",    "if",     "inline",   "int",      "long",     "register",
      "restrict", "return", "short",  "signed",   "sizeof",   "static",   "struct",
      "switch", "typedef",  "union",  "unsigned", "void",     "volatile", "while"};
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

// The identifier ending just before `end` in `code` (white space before `end` skipped), and
// where it starts; empty when there is none.
std::string_view identifier_before(std::string_view code, std::size_t end, std::size_t* start) {
  while (end > 0 && is_space_byte(code[end - 1])) --end;
  std::size_t at = end;
  while (at > 0 && is_identifier_byte(code[at - 1])) --at;
  if (at == end || (code[at] >= '0' && code[at] <= '9')) return {};
  *start = at;
  return code.substr(at, end - at);
}

// For a statement ending in "NAME MACRO((...));" (white space anywhere between): NAME, which
// may lie before the statement's own text (`begin`, `end` are its bytes in `code`); else empty.
std::string_view wrapped_prototype_name(std::string_view code, std::size_t begin,
                                        std::size_t end) {
  // A longer parameter list than this is no prototype's, and the bound keeps the scan linear in
  // the file however statements nest.
  constexpr std::size_t kMaxParameters = 4096;
  auto skip_back = [&](std::size_t at) {
    while (at > begin && is_space_byte(code[at - 1])) --at;
    return at;
  };
  std::size_t at = skip_back(end);
  if (at == begin || code[at - 1] != ';') return {};
  at = skip_back(at - 1);
  if (at == begin || code[at - 1] != ')') return {};
  const std::size_t inner_close = skip_back(at - 1);
  if (inner_close == begin || code[inner_close - 1] != ')') return {};
  // The parenthesis that opens the macro's argument.
  int depth = 0;
  std::size_t open = at;
  const std::size_t floor = at - begin > kMaxParameters ? at - kMaxParameters : begin;
  while (open > floor) {
    const char c = code[--open];
    if (c == ')') ++depth;
    if (c == '(' && --depth == 0) break;
  }
  if (depth != 0) return {};
  std::size_t inner_open = open + 1;
  while (inner_open < inner_close && is_space_byte(code[inner_open])) ++inner_open;
  if (inner_open >= inner_close || code[inner_open] != '(') return {};
  std::size_t macro_start = 0;
  const std::string_view macro = identifier_before(code, open, &macro_start);
  // Macros are written in capitals: "Foo bar((baz));" is a C++ variable, not a prototype.
  if (macro.empty() || macro_start < begin ||
      macro.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
    return {};
  }
  std::size_t name_start = 0;
  const std::string_view name = identifier_before(code, macro_start, &name_start);
  if (name.empty() || is_keyword(name)) return {};
  // The name follows its type ("int", "char *", "int ZEXPORT").
  std::size_t before = name_start;
  while (before > 0 && is_space_byte(code[before - 1])) --before;
  if (before == 0) return {};
  const char last = code[before - 1];
  if (!is_identifier_byte(last) && last != '*' && last != '&') return {};
  return name;
}

}  // namespace

CFamilyRules::CFamilyRules(Language language)
    : kinds_(grammar_of(language),
             {"function_definition", "declaration", "field_declaration", "type_definition",
              "alias_declaration", "struct_specifier", "union_specifier", "enum_specifier",
              "class_specifier", "enumerator", "preproc_def", "preproc_function_def",
              "namespace_definition", "function_declarator", "pointer_declarator",
              "reference_declarator", "attributed_declarator", "parenthesized_declarator",
              "array_declarator", "qualified_identifier", "template_type", "template_function",
              "identifier", "field_identifier", "type_identifier", "destructor_name",
              "operator_name", "operator_cast", "namespace_identifier",
              "nested_namespace_specifier", "primitive_type", "compound_statement",
              "expression_statement", "pointer_type_declarator", "pointer_expression",
              "call_expression"}) {
  const TSLanguage* grammar = grammar_of(language);
  declarator_ = field_id(grammar, "declarator");
  name_ = field_id(grammar, "name");
  body_ = field_id(grammar, "body");
  scope_ = field_id(grammar, "scope");
}

const CFamilyRules& CFamilyRules::of(Language language) {
  static const CFamilyRules c(Language::kC);
  static const CFamilyRules cpp(Language::kCpp);
  return language == Language::kCpp ? cpp : c;
}

bool CFamilyRules::is_macro(TSNode node) const {
  const std::uint8_t kind = kinds_(node);
  return kind == kPreprocDef || kind == kPreprocFunctionDef;
}

CVisit CFamilyRules::visit(TSNode node, bool in_type, const SourceText& text,
                           std::vector<CDefinition>& out) const {
  const std::uint8_t kind = kinds_(node);
  switch (kind) {
    case kFunctionDefinition: {
      Name name;
      if (function_name(child_by_id(node, declarator_), text, name)) {
        const bool member = in_type || !name.scope.empty();
        out.push_back({member ? SymbolKind::kMethod : SymbolKind::kFunction, name.name,
                       name.scope});
      }
      // A body holds statements and local declarations, none of them a definition of the file.
      return {false, {}, false};
    }
    case kDeclaration:
    case kFieldDeclaration:
      if (add_wrapped_prototype(node, in_type, text, out)) return {false, {}, false};
      if (add_split_prototype(node, in_type, text, out)) return {false, {}, false};
      add_declarations(node, in_type, text, out);
      return {};  // "struct s { ... } v;" defines the struct inside
    case kExpressionStatement:
      if (add_wrapped_prototype(node, in_type, text, out)) return {false, {}, false};
      return {};
    case kTypeDefinition:
      for_each_field(node, declarator_, [&](TSNode declarator) {
        std::string_view name = typedef_name(declarator, text);
        if (!name.empty()) out.push_back({SymbolKind::kTypedef, name, {}});
      });
      return {};
    case kAliasDeclaration: {
      const std::string_view name = text.trimmed(child_by_id(node, name_));
      if (!name.empty()) out.push_back({SymbolKind::kTypedef, name, {}});
      return {false, {}, false};
    }
    case kStructSpecifier:
    case kUnionSpecifier:
    case kEnumSpecifier:
    case kClassSpecifier: {
      // Only a specifier with a body defines the type; "struct s *p" merely names it.
      if (ts_node_is_null(child_by_id(node, body_))) return {};
      std::string_view scope;
      const std::string_view name = type_name(child_by_id(node, name_), text, &scope);
      if (name.empty()) return {};
      const SymbolKind symbol = kind == kStructSpecifier  ? SymbolKind::kStruct
                                : kind == kUnionSpecifier ? SymbolKind::kUnion
                                : kind == kEnumSpecifier  ? SymbolKind::kEnum
                                                          : SymbolKind::kClass;
      out.push_back({symbol, name, scope});
      return {true, name, true};
    }
    case kEnumerator: {
      const std::string_view name = text.trimmed(child_by_id(node, name_));
      if (!name.empty()) out.push_back({SymbolKind::kEnumerator, name, {}});
      return {false, {}, false};
    }
    case kPreprocDef:
    case kPreprocFunctionDef: {
      const std::string_view name = text.trimmed(child_by_id(node, name_));
      if (!name.empty()) out.push_back({SymbolKind::kMacro, name, {}});
      return {false, {}, false};
    }
    case kNamespaceDefinition:
      return visit_namespace(node, text, out);
    default:
      if (ts_node_is_error(node)) add_damaged_declaration(node, in_type, text, out);
      return {};
  }
}

// A declaration the grammar could not read whole, typically for the attribute macros after its
// declarator ("int f(int) __THROW __nonnull((1));"): the parser keeps the function declarator
// as a direct child of the error node. Followed by a body, it is a definition.
void CFamilyRules::add_damaged_declaration(TSNode node, bool in_type, const SourceText& text,
                                           std::vector<CDefinition>& out) const {
  Name name;
  bool declared = false;
  bool body = false;
  for_each_child(node, [&](TSNode child) {
    const std::uint8_t kind = kinds_(child);
    if (!declared && kind == kFunctionDeclarator) {
      declared = callable_name(child_by_id(child, declarator_), text, name);
    } else if (declared && kind == kCompoundStatement) {
      body = true;
    }
  });
  if (!declared) return;
  const bool member = in_type || !name.scope.empty();
  const SymbolKind kind = body ? (member ? SymbolKind::kMethod : SymbolKind::kFunction)
                               : (in_type ? SymbolKind::kMethod : SymbolKind::kPrototype);
  out.push_back({kind, name.name, name.scope});
}

// A prototype whose parameter list is wrapped in a macro for compilers without prototypes:
// "ZEXTERN int ZEXPORT deflate OF((z_streamp strm, int flush));", "extern int f __P ((int));".
// The grammars cannot read the macro and misread the declaration (the C grammar splits it into
// several, the macro's call alone in the last), so the name is read from the text: the
// identifier before the macro. Returns whether the node is such a prototype.
bool CFamilyRules::add_wrapped_prototype(TSNode node, bool in_type, const SourceText& text,
                                         std::vector<CDefinition>& out) const {
  const std::string_view code = text.code();
  const std::string_view own = text.of(node);
  if (own.empty() || own.data() < code.data() || own.data() + own.size() > code.data() + code.size()) {
    return false;
  }
  const std::size_t begin = static_cast<std::size_t>(own.data() - code.data());
  const std::string_view name = wrapped_prototype_name(code, begin, begin + own.size());
  if (name.empty()) return false;
  out.push_back({in_type ? SymbolKind::kMethod : SymbolKind::kPrototype, name, {}});
  return true;
}

CVisit CFamilyRules::visit_namespace(TSNode node, const SourceText& text,
                                     std::vector<CDefinition>& out) const {
  const TSNode name_node = child_by_id(node, name_);
  if (ts_node_is_null(name_node)) return {};  // an anonymous namespace
  // "namespace a::b" is b inside a.
  std::string_view scope;
  const std::string_view name = last_component(text.of(name_node), &scope);
  if (name.empty()) return {};
  out.push_back({SymbolKind::kNamespace, name, scope});
  return {true, name, false};
}

// Every declarator of a declaration that declares a function: prototypes, and in a class body
// the member functions.
void CFamilyRules::add_declarations(TSNode node, bool in_type, const SourceText& text,
                                    std::vector<CDefinition>& out) const {
  for_each_field(node, declarator_, [&](TSNode declarator) {
    Name name;
    if (!function_name(declarator, text, name)) return;
    out.push_back({in_type ? SymbolKind::kMethod : SymbolKind::kPrototype, name.name, name.scope});
  });
}

// A prototype whose return type follows an attribute macro and ends in '*':
// "LZ4LIB_API LZ4_stream_t* LZ4_createStream(void);". The grammars read the macro and the type
// as a declaration of a variable and stop there: the C grammar then reads "*f(void);" as an
// expression statement of its own, and the C++ grammar reads the type as a scope missing its
// "::" ("T::*f(void)"). Either way the name is that of the call or the function declarator, and
// the declaration (which the documentation comments touch) stands for the prototype. Returns
// whether the node is such a prototype.
bool CFamilyRules::add_split_prototype(TSNode node, bool in_type, const SourceText& text,
                                       std::vector<CDefinition>& out) const {
  if (!ts_node_has_error(node)) return false;
  const TSNode declarator = child_by_id(node, declarator_);
  if (ts_node_is_null(declarator)) return false;
  std::string_view name;
  if (kinds_(declarator) == kIdentifier) {
    // C: "MACRO T" with its ';' missing, then the statement "*f(...);" on the same line.
    const TSNode next = ts_node_next_named_sibling(node);
    if (ts_node_is_null(next) || kinds_(next) != kExpressionStatement ||
        ts_node_start_point(next).row != ts_node_end_point(node).row ||
        ts_node_named_child_count(next) != 1) {
      return false;
    }
    const TSNode pointer = ts_node_named_child(next, 0);
    if (kinds_(pointer) != kPointerExpression || ts_node_named_child_count(pointer) != 1) {
      return false;
    }
    const TSNode call = ts_node_named_child(pointer, 0);
    if (kinds_(call) != kCallExpression) return false;
    const TSNode function = ts_node_named_child(call, 0);
    if (ts_node_is_null(function) || kinds_(function) != kIdentifier) return false;
    name = text.trimmed(function);
  } else if (kinds_(declarator) == kQualifiedIdentifier) {
    // C++: "MACRO T::*f(...)" with the "::" missing.
    TSNode inner = child_by_id(declarator, name_);
    while (!ts_node_is_null(inner) && kinds_(inner) == kPointerTypeDeclarator) {
      inner = inner_declarator(inner);
    }
    if (ts_node_is_null(inner) || kinds_(inner) != kFunctionDeclarator) return false;
    const TSNode function = child_by_id(inner, declarator_);
    if (ts_node_is_null(function) ||
        (kinds_(function) != kIdentifier && kinds_(function) != kTypeIdentifier)) {
      return false;
    }
    name = text.trimmed(function);
  } else {
    return false;
  }
  if (name.empty()) return false;
  out.push_back({in_type ? SymbolKind::kMethod : SymbolKind::kPrototype, name, {}});
  return true;
}

// The declarator a pointer, reference or attributed declarator wraps.
TSNode CFamilyRules::inner_declarator(TSNode node) const {
  const TSNode inner = child_by_id(node, declarator_);
  if (!ts_node_is_null(inner)) return inner;
  const std::uint32_t count = ts_node_named_child_count(node);
  return count == 0 ? TSNode{} : ts_node_named_child(node, count - 1);
}

// The name a declarator gives a function: "f" of "char *f(void)" and of "Foo::f() const". A
// declarator whose function part is parenthesised ("int (*f)(void)") declares a pointer, not a
// function.
bool CFamilyRules::function_name(TSNode declarator, const SourceText& text, Name& out) const {
  TSNode node = declarator;
  while (!ts_node_is_null(node)) {
    switch (kinds_(node)) {
      case kPointerDeclarator:
      case kReferenceDeclarator:
      case kAttributedDeclarator:
        node = inner_declarator(node);
        break;
      case kFunctionDeclarator:
        return callable_name(child_by_id(node, declarator_), text, out);
      default:
        return false;
    }
  }
  return false;
}

// The name (and qualifier) of what a function declarator declares.
bool CFamilyRules::callable_name(TSNode node, const SourceText& text, Name& out) const {
  out = {};
  while (!ts_node_is_null(node) && kinds_(node) == kQualifiedIdentifier) {
    const TSNode scope = child_by_id(node, scope_);
    if (!ts_node_is_null(scope)) {
      out.scope = kinds_(scope) == kTemplateType ? text.trimmed(child_by_id(scope, name_))
                                                 : text.trimmed(scope);
    }
    node = child_by_id(node, name_);
  }
  if (ts_node_is_null(node)) return false;
  switch (kinds_(node)) {
    case kTemplateFunction:
      out.name = text.trimmed(child_by_id(node, name_));
      break;
    case kIdentifier:
    case kFieldIdentifier:
    case kTypeIdentifier:  // a constructor named by its class
    case kDestructorName:
    case kOperatorName:
    case kOperatorCast:
      out.name = text.trimmed(node);
      break;
    default:
      return false;
  }
  return !out.name.empty();
}

// The name of a struct, union, enum or class: "s", "B" of "a::B", "hash" of "hash<Foo>".
std::string_view CFamilyRules::type_name(TSNode node, const SourceText& text,
                                         std::string_view* scope) const {
  if (ts_node_is_null(node)) return {};
  switch (kinds_(node)) {
    case kTypeIdentifier:
      return text.trimmed(node);
    case kTemplateType:
      return text.trimmed(child_by_id(node, name_));
    case kQualifiedIdentifier: {
      // The innermost name, whatever kind of identifier it is.
      TSNode inner = node;
      while (!ts_node_is_null(inner) && kinds_(inner) == kQualifiedIdentifier) {
        const TSNode part = child_by_id(inner, scope_);
        if (!ts_node_is_null(part)) *scope = text.trimmed(part);
        inner = child_by_id(inner, name_);
      }
      if (ts_node_is_null(inner)) return {};
      return kinds_(inner) == kTemplateType ? text.trimmed(child_by_id(inner, name_))
                                            : text.trimmed(inner);
    }
    default:
      return {};
  }
}

// The name a typedef declarator introduces: "t" of "t", "*t", "(*t)(int)" or "t[4]".
std::string_view CFamilyRules::typedef_name(TSNode declarator, const SourceText& text) const {
  TSNode node = declarator;
  while (!ts_node_is_null(node)) {
    switch (kinds_(node)) {
      case kTypeIdentifier:
      case kPrimitiveType:
      case kIdentifier:
        return text.trimmed(node);
      case kPointerDeclarator:
      case kReferenceDeclarator:
      case kAttributedDeclarator:
      case kParenthesizedDeclarator:
      case kFunctionDeclarator:
      case kArrayDeclarator:
        node = inner_declarator(node);
        break;
      default:
        return {};
    }
  }
  return {};
}

std::string c_family_signature(TSNode construct, TSNode body, bool macro, const SourceText& text) {
  constexpr std::size_t kMaxBytes = 200;
  std::string_view whole = text.of(construct);
  if (macro) {
    whole = whole.substr(0, whole.find('\n'));
  } else if (!ts_node_is_null(body)) {
    const std::uint32_t start = ts_node_start_byte(construct);
    const std::uint32_t body_start = ts_node_start_byte(body);
    if (body_start >= start && body_start - start <= whole.size()) {
      whole = whole.substr(0, body_start - start);
    }
  }
  std::string out;
  bool space = false;
  for (char c : trim(whole)) {  // trimmed: no white space at either end
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
    if (out.size() > kMaxBytes) break;
  }
  if (out.size() > kMaxBytes) {
    // A cut inside a multi-byte character backs off to that character's first byte.
    std::size_t end = kMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

}  // namespace vantrel::code::internal
