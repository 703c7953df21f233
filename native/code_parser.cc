// Source code analysis (see code_parser.h): the tree-sitter front end, then one section per
// extraction function. Every extraction is one parse and one pre-order pass; strings are copied
// out of the text before the tree goes away.
#include "code_parser.h"

#include <cstring>
#include <limits>
#include <unordered_set>

#include "code_parser_internal.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
}

namespace vantrel::code {
namespace internal {

// ---- Language table ----

namespace {

struct LanguageEntry {
  std::string_view name;
  Language language;
  const TSLanguage* (*grammar)();
};

constexpr LanguageEntry kLanguages[] = {
    {"python", Language::kPython, tree_sitter_python},
    {"javascript", Language::kJavaScript, tree_sitter_javascript},
    {"typescript", Language::kTypeScript, tree_sitter_typescript},
    {"tsx", Language::kTsx, tree_sitter_tsx},
    {"rust", Language::kRust, tree_sitter_rust},
    {"go", Language::kGo, tree_sitter_go},
    {"c", Language::kC, tree_sitter_c},
    {"cpp", Language::kCpp, tree_sitter_cpp},
};

// The grammars' ABI versions this runtime is asked to load; all eight pinned grammars are 14 or 15.
constexpr std::uint32_t kMinAbi = 13;
constexpr std::uint32_t kMaxAbi = 15;

}  // namespace

std::optional<Language> language_for_name(std::string_view name) {
  for (const LanguageEntry& entry : kLanguages) {
    if (entry.name == name) return entry.language;
  }
  return std::nullopt;
}

const TSLanguage* grammar_of(Language language) {
  return kLanguages[static_cast<std::size_t>(language)].grammar();
}

// ---- Text helpers ----

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t decode_utf8(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3Fu);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

namespace {

// Length of the white-space character that ends `s`, or 0. White space is ASCII or two or three
// bytes long in UTF-8, so at most three bytes are looked at.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    unsigned char lead = static_cast<unsigned char>(s[s.size() - len]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    char32_t c;
    if (decode_utf8(s.substr(s.size() - len), &c) == len && is_unicode_space(c)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    char32_t c;
    std::size_t len = decode_utf8(text, &c);
    if (len == 0 || !is_unicode_space(c)) break;
    text.remove_prefix(len);
  }
  while (std::size_t len = trailing_space_length(text)) text.remove_suffix(len);
  return text;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Source text is mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    char32_t c;
    std::size_t len = decode_utf8(text.substr(i), &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view strip_quotes(std::string_view text) {
  text = trim(text);
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

// ---- Parse step ----

std::optional<ParsedSource> parse_source(std::string_view code, Language language) {
  // tree-sitter addresses the text with 32-bit byte offsets.
  if (code.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const TSLanguage* grammar = grammar_of(language);
  std::uint32_t abi = ts_language_abi_version(grammar);
  if (abi < kMinAbi || abi > kMaxAbi) return std::nullopt;
  ParserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
  TreePtr tree(ts_parser_parse_string_encoding(parser.get(), nullptr, code.data(),
                                               static_cast<std::uint32_t>(code.size()),
                                               TSInputEncodingUTF8));
  if (!tree) return std::nullopt;
  return ParsedSource(std::move(parser), std::move(tree));
}

std::optional<ParsedSource> parse_named(std::string_view code, std::string_view language_name,
                                        Language* language_out) {
  if (is_blank(code)) return std::nullopt;
  std::optional<Language> language = language_for_name(language_name);
  if (!language) return std::nullopt;
  if (language_out) *language_out = *language;
  return parse_source(code, *language);
}

// ---- Node helpers ----

std::string_view node_text(TSNode node, std::string_view code) {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = ts_node_end_byte(node);
  if (end < start || end > code.size()) return {};
  std::string_view text = code.substr(start, end - start);
  return is_valid_utf8(text) ? text : std::string_view{};
}

std::vector<TSNode> children(TSNode node) {
  std::vector<TSNode> result;
  result.reserve(ts_node_child_count(node));
  for_each_child(node, [&](TSNode child) { result.push_back(child); });
  return result;
}

KindTable::KindTable(const TSLanguage* grammar, std::initializer_list<std::string_view> kinds)
    : codes_(ts_language_symbol_count(grammar), 0) {
  for (std::size_t symbol = 0; symbol < codes_.size(); ++symbol) {
    const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
    if (name == nullptr) continue;
    std::uint8_t code = 1;
    for (std::string_view kind : kinds) {
      if (kind == name) {
        codes_[symbol] = code;
        break;
      }
      ++code;
    }
  }
}

KindTables::KindTables(std::initializer_list<std::string_view> kinds) {
  tables_.reserve(std::size(kLanguages));
  for (const LanguageEntry& entry : kLanguages) tables_.emplace_back(entry.grammar(), kinds);
}

PreorderWalk::PreorderWalk(TSNode start) : cursor_(ts_tree_cursor_new(start)) {
  // Room for ordinary trees up front: small inputs then pay two allocations, not a dozen.
  nodes_.reserve(64);
  starts_.reserve(32);
  nodes_.push_back(start);
  starts_.push_back(0);
}

}  // namespace internal

using namespace internal;

bool is_language_supported(std::string_view language) {
  return language_for_name(language).has_value();
}

// ---- Imports ----

namespace {

// The import list under construction: each non-empty text once, in order of first appearance.
// Texts are views into the source until the walk ends.
class ImportList {
 public:
  void add(std::string_view text) {
    if (text.empty() || !seen_.insert(text).second) return;
    order_.push_back(text);
  }
  std::vector<std::string> take() const { return {order_.begin(), order_.end()}; }

 private:
  std::unordered_set<std::string_view> seen_;
  std::vector<std::string_view> order_;
};

// The crate or module a Rust use declaration starts from: 'use std::io::Read;' gives "std",
// 'use serde::{A, B};' gives "serde". A leading visibility modifier ('pub', 'pub(crate)',
// 'pub(in a::b)') is skipped first; taken literally it would make the visibility keyword the
// import's root and put a module named 'pub' into every import graph.
std::string_view rust_use_root(TSNode node, std::string_view code) {
  std::string_view text = node_text(node, code);
  TSNode first = ts_node_child(node, 0);
  if (!ts_node_is_null(first) && node_kind(first) == "visibility_modifier") {
    std::size_t skip = ts_node_end_byte(first) - ts_node_start_byte(node);
    text = skip <= text.size() ? text.substr(skip) : std::string_view{};
  }
  text = trim(text);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  if (text.substr(0, 3) == "use") text.remove_prefix(3);
  text = trim(text);
  // The first word: up to the first white-space character.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t len = decode_utf8(text.substr(i), &c);
    if (len == 0) {
      ++i;
      continue;
    }
    if (is_unicode_space(c)) {
      text = text.substr(0, i);
      break;
    }
    i += len;
  }
  text = trim(text.substr(0, text.find('{')));
  text = trim(text.substr(0, text.find("::")));
  return text == "crate" ? std::string_view{} : text;
}

// An include path without its delimiters: every '<', '>' and '"' removed from both ends.
std::string_view include_path(std::string_view text) {
  auto is_delimiter = [](char c) { return c == '<' || c == '>' || c == '"'; };
  while (!text.empty() && is_delimiter(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_delimiter(text.back())) text.remove_suffix(1);
  return text;
}

void python_imports(TSNode node, std::string_view kind, std::string_view code,
                    ImportList& imports) {
  if (kind == "import_statement") {
    for_each_child(node, [&](TSNode child) {
      std::string_view child_kind = node_kind(child);
      if (child_kind == "dotted_name") {
        imports.add(node_trimmed_text(child, code));
      } else if (child_kind == "aliased_import") {
        TSNode name = field(child, "name");
        if (!ts_node_is_null(name)) imports.add(node_trimmed_text(name, code));
      }
    });
  } else if (kind == "import_from_statement") {
    TSNode module = field(node, "module_name");
    if (!ts_node_is_null(module)) imports.add(node_trimmed_text(module, code));
  }
}

void javascript_imports(TSNode node, std::string_view kind, std::string_view code,
                        ImportList& imports) {
  if (kind == "import_statement" || kind == "export_statement") {
    TSNode source = field(node, "source");
    if (!ts_node_is_null(source) && node_kind(source) == "string") {
      imports.add(strip_quotes(node_text(source, code)));
    }
  } else if (kind == "call_expression") {
    TSNode function = field(node, "function");
    if (ts_node_is_null(function) || node_kind(function) != "identifier" ||
        node_trimmed_text(function, code) != "require") {
      return;
    }
    TSNode arguments = field(node, "arguments");
    if (ts_node_is_null(arguments)) return;
    for_each_child(arguments, [&](TSNode argument) {
      if (node_kind(argument) != "string") return true;
      imports.add(strip_quotes(node_text(argument, code)));
      return false;  // only the first string argument names the module
    });
  }
}

void go_imports(TSNode node, std::string_view kind, std::string_view code, ImportList& imports) {
  if (kind != "import_spec") return;
  for_each_child(node, [&](TSNode child) {
    if (node_kind(child) == "interpreted_string_literal") {
      imports.add(strip_quotes(node_text(child, code)));
    }
  });
}

void rust_imports(TSNode node, std::string_view kind, std::string_view code,
                  ImportList& imports) {
  if (kind == "mod_item" || kind == "extern_crate_declaration") {
    TSNode name = field(node, "name");
    if (!ts_node_is_null(name)) imports.add(node_trimmed_text(name, code));
  } else if (kind == "use_declaration") {
    imports.add(rust_use_root(node, code));
  }
}

void c_imports(TSNode node, std::string_view kind, std::string_view code, ImportList& imports) {
  if (kind != "preproc_include") return;
  for_each_child(node, [&](TSNode child) {
    std::string_view child_kind = node_kind(child);
    if (child_kind == "system_lib_string" || child_kind == "string_literal") {
      imports.add(include_path(node_trimmed_text(child, code)));
    }
  });
}

}  // namespace

std::vector<std::string> extract_imports(std::string_view code, std::string_view language_name) {
  Language language{};
  std::optional<ParsedSource> parsed = parse_named(code, language_name, &language);
  if (!parsed) return {};
  ImportList imports;
  auto rule = [&]() -> void (*)(TSNode, std::string_view, std::string_view, ImportList&) {
    switch (language) {
      case Language::kPython: return python_imports;
      case Language::kJavaScript: case Language::kTypeScript: case Language::kTsx:
        return javascript_imports;
      case Language::kGo: return go_imports;
      case Language::kRust: return rust_imports;
      case Language::kC: case Language::kCpp: return c_imports;
    }
    return nullptr;
  }();
  // Every kind some import rule keys on; the rule itself then checks the kind by name.
  static const KindTables kinds({"import_statement", "import_from_statement", "export_statement",
                                 "call_expression", "import_spec", "mod_item",
                                 "extern_crate_declaration", "use_declaration",
                                 "preproc_include"});
  const KindTable& candidate = kinds.of(language);
  PreorderWalk::run(parsed->root(), [&](const WalkPosition& at) {
    TSNode node = at.node();
    if (candidate(node)) rule(node, node_kind(node), code, imports);
    return true;
  });
  return imports.take();
}

// ---- Calls ----

std::string_view call_type_name(CallType type) {
  return type == CallType::kMethodCall ? "method_call" : "function_call";
}

bool CallRecord::operator==(const CallRecord& other) const {
  return callee == other.callee && line == other.line && call_type == other.call_type &&
         context == other.context && receiver == other.receiver &&
         is_recursive == other.is_recursive;
}

namespace {

// The control-flow label a Python ancestor gives the calls below it, or empty.
std::string_view python_context_label(std::string_view kind) {
  if (kind == "lambda") return "lambda";
  if (kind == "if_statement" || kind == "elif_clause" || kind == "else_clause" ||
      kind == "conditional_expression") {
    return "conditional";
  }
  if (kind == "for_statement" || kind == "for_in_clause" || kind == "while_statement") {
    return "loop";
  }
  if (kind == "try_statement" || kind == "except_clause") return "try_block";
  if (kind == "with_statement") return "with_block";
  return {};
}

// Python calls. The labels of the enclosing control-flow constructs are kept on a stack as the
// walk enters and leaves them, so a call's context costs only its own labels, however deep the
// call sits.
class PythonCalls {
 public:
  PythonCalls(std::string_view code, std::optional<std::string_view> current_function)
      : code_(code), current_function_(current_function) {}

  bool enter(const WalkPosition& at) {
    TSNode node = at.node();
    if (!candidate_(node)) return true;
    std::string_view kind = node_kind(node);
    if (kind == "call") {
      add_call(node);
    } else if (std::string_view label = python_context_label(kind); !label.empty()) {
      labels_.push_back({at.depth(), label});
    }
    return true;
  }

  void leave(const WalkPosition& at) {
    if (!labels_.empty() && labels_.back().depth == at.depth()) labels_.pop_back();
  }

  std::vector<CallRecord> take() { return std::move(calls_); }

 private:
  struct Label {
    std::size_t depth;  // of the node that gave it
    std::string_view text;
  };

  void add_call(TSNode call) {
    TSNode function = field(call, "function");
    if (ts_node_is_null(function)) return;
    CallRecord record;
    std::string_view function_kind = node_kind(function);
    if (function_kind == "identifier") {
      record.callee = node_trimmed_text(function, code_);
      record.call_type = CallType::kFunctionCall;
    } else if (function_kind == "attribute") {
      TSNode object = field(function, "object");
      TSNode attribute = field(function, "attribute");
      if (ts_node_is_null(attribute)) return;
      record.callee = node_trimmed_text(attribute, code_);
      record.call_type = CallType::kMethodCall;
      if (!ts_node_is_null(object)) {
        std::string_view object_kind = node_kind(object);
        if (object_kind == "identifier") {
          record.receiver = std::string(node_trimmed_text(object, code_));
        } else if (object_kind == "call") {
          record.receiver = "[chained]";
        }
      }
    } else {
      return;
    }
    record.line = start_line(call);
    if (!labels_.empty()) {
      std::string context;
      for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
        if (!context.empty()) context += ", ";
        context += it->text;
      }
      record.context = std::move(context);
    }
    record.is_recursive = current_function_ && *current_function_ == record.callee;
    calls_.push_back(std::move(record));
  }

  // The call and every kind that gives a context label.
  static const KindTable& candidates() {
    static const KindTables kinds({"call", "lambda", "if_statement", "elif_clause", "else_clause",
                                   "conditional_expression", "for_statement", "for_in_clause",
                                   "while_statement", "try_statement", "except_clause",
                                   "with_statement"});
    return kinds.of(Language::kPython);
  }

  const KindTable& candidate_ = candidates();
  std::string_view code_;
  std::optional<std::string_view> current_function_;
  std::vector<Label> labels_;  // nearest ancestor last
  std::vector<CallRecord> calls_;
};

// A Go call: 'f(x)' is a function call, 'pkg.F(x)' and 'v.M(x)' method calls on a named receiver.
void add_go_call(TSNode call, std::string_view code, std::vector<CallRecord>& calls) {
  TSNode function = field(call, "function");
  if (ts_node_is_null(function)) return;
  CallRecord record;
  std::string_view function_kind = node_kind(function);
  if (function_kind == "identifier") {
    record.callee = node_trimmed_text(function, code);
    record.call_type = CallType::kFunctionCall;
  } else if (function_kind == "selector_expression") {
    TSNode operand = field(function, "operand");
    TSNode name = field(function, "field");
    if (ts_node_is_null(name)) return;
    record.callee = node_trimmed_text(name, code);
    record.call_type = CallType::kMethodCall;
    if (!ts_node_is_null(operand) && node_kind(operand) == "identifier") {
      record.receiver = std::string(node_trimmed_text(operand, code));
    }
  } else {
    return;
  }
  record.line = start_line(call);
  calls.push_back(std::move(record));
}

}  // namespace

std::vector<CallRecord> extract_calls(std::string_view code, std::string_view language_name,
                                      std::optional<std::string_view> current_function_name) {
  // Only Python and Go have call rules; the other languages can match nothing, so their text is
  // not even parsed.
  std::optional<Language> language = language_for_name(language_name);
  if (language != Language::kPython && language != Language::kGo) return {};
  std::optional<ParsedSource> parsed = parse_named(code, language_name, nullptr);
  if (!parsed) return {};
  if (language == Language::kPython) {
    PythonCalls calls(code, current_function_name);
    PreorderWalk::run(
        parsed->root(), [&](const WalkPosition& at) { return calls.enter(at); },
        [&](const WalkPosition& at) { calls.leave(at); });
    return calls.take();
  }
  std::vector<CallRecord> calls;
  static const KindTables kinds({"call_expression"});
  const KindTable& is_call = kinds.of(Language::kGo);
  PreorderWalk::run(parsed->root(), [&](const WalkPosition& at) {
    if (is_call(at.node())) add_go_call(at.node(), code, calls);
    return true;
  });
  return calls;
}

// ---- Relationships ----

std::string_view relation_name(Relation relation) {
  return relation == Relation::kImplements ? "implements" : "extends";
}

bool RelationshipRecord::operator==(const RelationshipRecord& other) const {
  return source == other.source && target == other.target && relation == other.relation &&
         line == other.line && confidence == other.confidence;
}

namespace {

// Walk state: the nearest enclosing named class, kept on a stack as the walk enters and leaves
// class nodes.
class RelationshipWalk {
 public:
  RelationshipWalk(std::string_view code, Language language)
      : candidate_(candidates(language)), code_(code), language_(language) {}

  bool enter(const WalkPosition& at) {
    TSNode node = at.node();
    if (!candidate_(node)) return true;
    std::string_view kind = node_kind(node);
    if (kind == "class_definition" || kind == "class_declaration") {
      TSNode name = field(node, "name");
      if (!ts_node_is_null(name)) {
        classes_.push_back({at.depth(), node_trimmed_text(name, code_)});
        if (language_ == Language::kPython) add_python_bases(node);
      }
    }
    bool typescript = language_ == Language::kTypeScript || language_ == Language::kTsx;
    if (typescript && !classes_.empty()) {
      if (kind == "implements_clause") add_clause(node, Relation::kImplements);
      if (kind == "extends_clause") add_clause(node, Relation::kExtends);
    }
    return true;
  }

  void leave(const WalkPosition& at) {
    if (!classes_.empty() && classes_.back().depth == at.depth()) classes_.pop_back();
  }

  std::vector<RelationshipRecord> take() { return std::move(edges_); }

 private:
  struct Class {
    std::size_t depth;  // of the class node
    std::string_view name;
  };

  // 'class A(B, C):' extends B and C. Only plain names count: 'abc.ABC', 'Generic[T]' and
  // 'metaclass=M' give nothing, nor do the ubiquitous ABC and object bases.
  void add_python_bases(TSNode class_node) {
    std::uint64_t line = start_line(class_node);
    for_each_child(class_node, [&](TSNode child) {
      if (node_kind(child) != "argument_list") return;
      for_each_child(child, [&](TSNode base) {
        if (node_kind(base) != "identifier") return;
        std::string_view target = node_trimmed_text(base, code_);
        if (target == "ABC" || target == "object") return;
        add(target, Relation::kExtends, line);
      });
    });
  }

  // A TypeScript heritage clause: its plain-name children are the edges' targets.
  void add_clause(TSNode clause, Relation relation) {
    std::uint64_t line = start_line(clause);
    for_each_child(clause, [&](TSNode child) {
      std::string_view kind = node_kind(child);
      if (kind == "type_identifier" || kind == "identifier") {
        add(node_trimmed_text(child, code_), relation, line);
      }
    });
  }

  void add(std::string_view target, Relation relation, std::uint64_t line) {
    edges_.push_back({std::string(classes_.back().name), std::string(target), relation, line});
  }

  static const KindTable& candidates(Language language) {
    static const KindTables kinds(
        {"class_definition", "class_declaration", "implements_clause", "extends_clause"});
    return kinds.of(language);
  }

  const KindTable& candidate_;
  std::string_view code_;
  Language language_;
  std::vector<Class> classes_;  // nearest enclosing class last
  std::vector<RelationshipRecord> edges_;
};

}  // namespace

std::vector<RelationshipRecord> extract_relationships(std::string_view code,
                                                      std::string_view language_name) {
  // Only Python, TypeScript and TSX have rules; the other languages can match nothing, so their
  // text is not even parsed.
  std::optional<Language> language = language_for_name(language_name);
  if (language != Language::kPython && language != Language::kTypeScript &&
      language != Language::kTsx) {
    return {};
  }
  std::optional<ParsedSource> parsed = parse_named(code, language_name, nullptr);
  if (!parsed) return {};
  RelationshipWalk walk(code, *language);
  PreorderWalk::run(
      parsed->root(), [&](const WalkPosition& at) { return walk.enter(at); },
      [&](const WalkPosition& at) { walk.leave(at); });
  return walk.take();
}

// ---- Symbols and annotations ----
// (reserved: the symbol walker and the annotation rules)

}  // namespace vantrel::code
