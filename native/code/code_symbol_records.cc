// The node kinds and fields of the symbol rules, and the annotations of a symbol record (see
// code_symbol_records.h).
#include "code/code_symbol_records.h"

#include <array>

namespace vantrel::code::internal {

namespace {

// Maps each language to the lower-case name that category_of hands to is_test_name; the switch
// covers all eight enumerators, so the return after it is reached only for a value outside the
// enum.
std::string_view language_name(Language language) {
  switch (language) {
    case Language::kPython: return "python";
    case Language::kJavaScript: return "javascript";
    case Language::kTypeScript: return "typescript";
    case Language::kTsx: return "tsx";
    case Language::kRust: return "rust";
    case Language::kGo: return "go";
    case Language::kC: return "c";
    case Language::kCpp: return "cpp";
  }
  return "";
}

}  // namespace

// Built once on the first call, as a function-local static. The order of this list must match
// SymbolNodeKind, because a kind's code is its index plus one: "comment" is the 22nd entry and so
// yields kComment (22). Inserting or reordering an entry shifts every later comparison, and any
// kind not listed maps to kOtherNode (0).
const KindTable& symbol_kinds(Language language) {
  static const KindTables kinds({
      "class_definition", "function_definition", "class_declaration", "method_definition",
      "function_declaration", "enum_declaration", "interface_declaration",
      "type_alias_declaration", "lexical_declaration", "variable_declarator", "arrow_function",
      "type_declaration", "type_spec", "interface_type", "method_declaration", "struct_item",
      "enum_item", "trait_item", "function_item", "impl_item", "visibility_modifier", "comment",
      "line_comment", "block_comment", "expression_statement", "string", "type_alias",
      "struct_type", "type_item", "macro_definition", "abstract_class_declaration",
      "abstract_method_signature",
  });
  return kinds.of(language);
}

const SymbolFields& symbol_fields(Language language) {
  // Indexed by the Language value, so the eight slots assume enumerators 0 to 7. Each grammar's
  // ids are looked up once here; a field the grammar lacks gets id 0, which field_by_id turns into
  // a null node.
  static const std::array<SymbolFields, 8> fields = [] {
    std::array<SymbolFields, 8> all;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const TSLanguage* grammar = grammar_of(static_cast<Language>(i));
      auto id = [&](std::string_view name) {
        // The size is passed alongside the pointer, so the name need not be NUL-terminated.
        return ts_language_field_id_for_name(grammar, name.data(),
                                             static_cast<std::uint32_t>(name.size()));
      };
      all[i] = {id("name"), id("type"), id("value"), id("body"), id("receiver"), id("trait")};
    }
    return all;
  }();
  return fields[static_cast<std::size_t>(language)];
}

// Plain line comments count as documentation, and the C-family rules apply, only under the
// extended rules. The whole text is checked for UTF-8 once here, when source_ is built.
SymbolAnnotator::SymbolAnnotator(std::string_view code, Language language, bool test_file,
                                 SymbolRules rules)
    : kind_of_(symbol_kinds(language)),
      fields_(symbol_fields(language)),
      language_(language),
      language_name_(language_name(language)),
      test_file_(test_file),
      // Go and C-family code is documented with plain line comments by convention.
      line_comments_document_(rules.extended &&
                              (language == Language::kGo || language == Language::kC ||
                               language == Language::kCpp)),
      c_family_(rules.extended && (language == Language::kC || language == Language::kCpp)
                    ? &CFamilyRules::of(language)
                    : nullptr),
      source_(code, is_valid_utf8(code)) {}

void SymbolAnnotator::set_span_and_signature(SymbolRecord& r, TSNode construct) const {
  r.line_start = start_line(construct);
  r.line_end = end_line(construct);
  // In C and C++ the signature comes from the C-family rules, which are told whether the construct
  // is a macro and where its body starts.
  if (c_family_ != nullptr) {
    const bool macro = c_family_->is_macro(construct);
    r.signature =
        c_family_signature(construct, field_by_id(construct, fields_.body), macro, source_);
    // A preprocessor line's node ends after its line break, at the start of the next line.
    if (r.line_end > r.line_start && ts_node_end_point(construct).column == 0) --r.line_end;
  } else {
    // Other languages take the signature from the construct's own text, with the Python flag set
    // only for Python.
    r.signature = symbol_signature(text(construct), language_ == Language::kPython);
  }
}

std::optional<std::string> SymbolAnnotator::python_docstring(TSNode construct) const {
  if (language_ != Language::kPython) return std::nullopt;
  // A string literal as the first statement of the body.
  const TSNode body = field_by_id(construct, fields_.body);
  // A missing or empty body means no docstring.
  if (ts_node_is_null(body) || ts_node_child_count(body) == 0) return std::nullopt;
  const TSNode first = ts_node_child(body, 0);
  // Only a first statement whose first child is a string literal counts, such as a triple-quoted
  // string on the first line of a function body.
  if (kind_of_(first) != kExpressionStatement || ts_node_child_count(first) == 0) {
    return std::nullopt;
  }
  const TSNode literal = ts_node_child(first, 0);
  if (kind_of_(literal) != kStringNode) return std::nullopt;
  return clean_docstring(text(literal));
}

std::optional<std::string> SymbolAnnotator::comments_before(const TSNode* siblings,
                                                            std::size_t count,
                                                            bool touching) const {
  // Where line comments document, every run must touch its construct, even without the touching
  // argument.
  touching = touching || line_comments_document_;
  std::size_t first = count;  // the run of comments ends just before the construct
  while (first > 0) {
    const std::uint8_t kind = kind_of_(siblings[first - 1]);
    if (kind != kComment && kind != kLineComment && kind != kBlockComment) break;
    // siblings[first] is the node after the comment under test (the construct itself on the first
    // step); a comment ending on row 2 before a node starting on row 4 leaves blank row 3, so the
    // run stops.
    if (touching && ts_node_start_point(siblings[first]).row >
                                       ts_node_end_point(siblings[first - 1]).row + 1) {
      break;
    }
    --first;
  }
  std::optional<std::string> doc;
  for (std::size_t i = first; i < count; ++i) {
    const std::string_view comment = trimmed_text(siblings[i]);
    if (comment.empty()) continue;
    std::optional<std::string> line = doc_comment_line(comment);
    // A comment that doc_comment_line rejects is skipped without ending the run; plain "//"
    // comments are accepted only where line comments document, with their leading slashes removed.
    if (!line && line_comments_document_ && starts_with(comment, "//")) {
      line = std::string(after_run_of(comment, '/'));
    }
    if (!line) continue;
    // Accepted comments are joined earliest first, one per line.
    if (doc) {
      *doc += '\n';
      *doc += *line;
    } else {
      doc = std::move(line);
    }
  }
  return doc;
}

Visibility SymbolAnnotator::visibility_of(TSNode construct, std::string_view name) const {
  switch (language_) {
    case Language::kGo:
      // Go exports by capitalisation: anything not starting with a lower-case letter counts.
      return is_lower_case_letter(code_point_at(name, 0)) ? Visibility::kInternal
                                                          : Visibility::kPublic;
    case Language::kRust: {
      bool pub = false;
      for_each_child(construct, [&](TSNode child) {
        // Returning false on the first match stops the scan, so later children cannot reset pub.
        pub = kind_of_(child) == kVisibilityModifier || trimmed_text(child) == "pub";
        return !pub;
      });
      return pub ? Visibility::kPublic : Visibility::kPrivate;
    }
    case Language::kPython:
      // Name mangling makes "__x" private; "__x__" names are special, not private.
      if (starts_with(name, "__") && !ends_with(name, "__")) return Visibility::kPrivate;
      return starts_with(name, "_") ? Visibility::kInternal : Visibility::kPublic;
    // JavaScript, TypeScript, TSX, C and C++ have no convention here.
    default:
      return Visibility::kPublic;
  }
}

Category SymbolAnnotator::category_of(std::string_view name) const {
  // A test file marks all of its symbols as tests, whatever their names.
  return test_file_ || is_test_name(name, language_name_) ? Category::kTest
                                                          : Category::kImplementation;
}

}  // namespace vantrel::code::internal
