// Source code analysis (see code_parser.h): the tree-sitter front end, then one section per
// extraction function. Every extraction is one parse and one pre-order pass; strings are copied
// out of the text before the tree goes away.
#include "code_parser.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "code_c_family.h"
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
  return walk_imports(parsed->root(), code, language);
}

std::vector<std::string> internal::walk_imports(TSNode root, std::string_view code,
                                                Language language) {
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
  PreorderWalk::run(root, [&](const WalkPosition& at) {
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
  return walk_calls(parsed->root(), code, *language, current_function_name);
}

std::vector<CallRecord> internal::walk_calls(TSNode root, std::string_view code, Language language,
                                             std::optional<std::string_view> current_function_name) {
  if (language == Language::kPython) {
    PythonCalls calls(code, current_function_name);
    PreorderWalk::run(
        root, [&](const WalkPosition& at) { return calls.enter(at); },
        [&](const WalkPosition& at) { calls.leave(at); });
    return calls.take();
  }
  if (language != Language::kGo) return {};
  std::vector<CallRecord> calls;
  static const KindTables kinds({"call_expression"});
  const KindTable& is_call = kinds.of(Language::kGo);
  PreorderWalk::run(root, [&](const WalkPosition& at) {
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
  return walk_relationships(parsed->root(), code, *language);
}

std::vector<RelationshipRecord> internal::walk_relationships(TSNode root, std::string_view code,
                                                             Language language) {
  if (language != Language::kPython && language != Language::kTypeScript &&
      language != Language::kTsx) {
    return {};
  }
  RelationshipWalk walk(code, language);
  PreorderWalk::run(
      root, [&](const WalkPosition& at) { return walk.enter(at); },
      [&](const WalkPosition& at) { walk.leave(at); });
  return walk.take();
}

// ---- Symbols and annotations ----

namespace {

constexpr std::size_t kMaxSignatureBytes = 200;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The code point that starts at byte `i` of `s`, or -1 past the end or for an ill-formed
// sequence.
UChar32 code_point_at(std::string_view s, std::size_t i) {
  char32_t c;
  if (i >= s.size() || decode_utf8(s.substr(i), &c) == 0) return -1;
  return static_cast<UChar32>(c);
}

// ASCII letters by hand; beyond ASCII the Unicode Uppercase and Lowercase properties as ICU has
// them (the derived properties, wider than the general categories Lu and Ll).
bool is_upper_case_letter(UChar32 c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(c) != 0;
}
bool is_lower_case_letter(UChar32 c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(c) != 0;
}

// `s` without every character of `set` at either end.
std::string_view strip_chars(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

// `s` after its leading run of `c`, trimmed.
std::string_view after_run_of(std::string_view s, char c) {
  const std::size_t body = s.find_first_not_of(c);
  return body == std::string_view::npos ? std::string_view() : trim(s.substr(body));
}

// The longest prefix of `s` of at most `limit` bytes that ends on a character boundary: a cut
// inside a multi-byte character backs off to that character's first byte, so the signature stays
// valid text.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string_view symbol_kind_name(SymbolKind kind) noexcept {
  switch (kind) {
    case SymbolKind::kClass: return "class";
    case SymbolKind::kFunction: return "function";
    case SymbolKind::kMethod: return "method";
    case SymbolKind::kInterface: return "interface";
    case SymbolKind::kEnum: return "enum";
    case SymbolKind::kType: return "type";
    case SymbolKind::kHook: return "hook";
    case SymbolKind::kComponent: return "component";
    case SymbolKind::kStruct: return "struct";
    case SymbolKind::kUnion: return "union";
    case SymbolKind::kEnumerator: return "enumerator";
    case SymbolKind::kTypedef: return "typedef";
    case SymbolKind::kMacro: return "macro";
    case SymbolKind::kNamespace: return "namespace";
    case SymbolKind::kPrototype: return "prototype";
  }
  return "";
}

std::string_view visibility_name(Visibility visibility) noexcept {
  switch (visibility) {
    case Visibility::kPublic: return "public";
    case Visibility::kPrivate: return "private";
    case Visibility::kInternal: return "internal";
  }
  return "";
}

std::string_view category_name(Category category) noexcept {
  return category == Category::kTest ? "test" : "implementation";
}

std::string lower_case(std::string_view text) {
  // Names and paths are nearly always ASCII, which lower-cases byte by byte; anything else goes
  // through ICU's full mapping under the root locale (no Turkish dotted-i rules), which also
  // applies the context-dependent Final_Sigma rule.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text too long to lower-case");
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  return out;
}

std::string symbol_signature(std::string_view construct_text, bool python) {
  // The first line, cut at its first ':' (Python: the colon stays, so what follows it, a one-line
  // body or the return annotation after a typed parameter, goes) or its first '{' (the rest: the
  // brace goes), trimmed. Searching for both stops at once keeps the scan short when a construct
  // and everything nested in it share one long line, as in minified code.
  const std::size_t stop = construct_text.find_first_of(python ? "\n:" : "\n{");
  std::string_view line = construct_text.substr(0, stop);
  if (python && stop != std::string_view::npos && construct_text[stop] == ':') {
    line = construct_text.substr(0, stop + 1);
  }
  return std::string(cut_at_char_boundary(trim(line), kMaxSignatureBytes));
}

std::string clean_docstring(std::string_view literal) {
  std::string_view s = trim(literal);
  // A string prefix (r, b, f, u, rb, ...) is the run of ASCII letters before the first quote.
  std::size_t quote = s.find('"');
  if (quote == std::string_view::npos) quote = s.find('\'');
  if (quote != std::string_view::npos && quote > 0 &&
      std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(quote), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      })) {
    s.remove_prefix(quote);
  }
  for (std::string_view triple : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (s.size() >= 6 && starts_with(s, triple) && ends_with(s, triple)) {
      // The body exactly as written: its leading line break and indentation are kept.
      return std::string(s.substr(3, s.size() - 6));
    }
  }
  return std::string(strip_quotes(s));
}

std::optional<std::string> doc_comment_line(std::string_view comment) {
  // For "//!" the '!' survives: it tells inner doc comments from outer ones.
  if (starts_with(comment, "///") || starts_with(comment, "//!")) {
    return std::string(after_run_of(comment, '/'));
  }
  if (starts_with(comment, "#") && (comment == "#" || !starts_with(comment, "#!"))) {
    return std::string(after_run_of(comment, '#'));
  }
  if (starts_with(comment, "/*")) {
    // Only the delimiters and the blanks and line breaks around them go; inner lines keep their
    // " * " decoration.
    return std::string(strip_chars(comment, "/* \n"));
  }
  return std::nullopt;  // a plain "//" comment or a "#!" line documents nothing
}

bool is_test_file(std::string_view filename) {
  std::string path(filename);
  std::replace(path.begin(), path.end(), '\\', '/');

  std::string_view last;  // the last component that is neither empty nor "."
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view stem;
  if (!last.empty() && last != "..") {
    // A leading dot names a hidden file rather than starting an extension: ".eslintrc" is a stem.
    stem = last.find('.', 1) == std::string_view::npos ? last : last.substr(0, last.rfind('.'));
  }

  const std::string lower_stem = lower_case(stem);
  for (std::string_view marker : {"test_", "_test", "tests", "spec"}) {
    if (lower_stem.find(marker) != std::string::npos) return true;
  }
  return lower_case(path).find("/test") != std::string::npos;
}

bool is_test_name(std::string_view name, std::string_view language) {
  // Go's test runner goes by the exact prefix, so no case folding there.
  if (language == "go") return starts_with(name, "Test") || starts_with(name, "Benchmark");
  const std::string lower = lower_case(name);
  if (language == "javascript" || language == "typescript" || language == "tsx") {
    // Jasmine/Jest/Mocha style suites.
    if (lower == "it" || lower == "describe") return true;
  }
  return starts_with(lower, "test");
}

namespace {

// The node kinds the symbol rules look at, numbered as in kSymbolKinds (code = index + 1).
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
};

const KindTable& symbol_kinds(Language language) {
  static const KindTables kinds({
      "class_definition", "function_definition", "class_declaration", "method_definition",
      "function_declaration", "enum_declaration", "interface_declaration",
      "type_alias_declaration", "lexical_declaration", "variable_declarator", "arrow_function",
      "type_declaration", "type_spec", "interface_type", "method_declaration", "struct_item",
      "enum_item", "trait_item", "function_item", "impl_item", "visibility_modifier", "comment",
      "line_comment", "block_comment", "expression_statement", "string", "type_alias",
      "struct_type", "type_item", "macro_definition",
  });
  return kinds.of(language);
}

// The ids of the fields the symbol rules read, per grammar: tree-sitter's lookup by field name
// scans the grammar's field names on every call, the lookup by id does not.
struct SymbolFields {
  TSFieldId name = 0, type = 0, value = 0, body = 0, receiver = 0, trait = 0;
};

const SymbolFields& symbol_fields(Language language) {
  static const std::array<SymbolFields, 8> fields = [] {
    std::array<SymbolFields, 8> all;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const TSLanguage* grammar = grammar_of(static_cast<Language>(i));
      auto id = [&](std::string_view name) {
        return ts_language_field_id_for_name(grammar, name.data(),
                                             static_cast<std::uint32_t>(name.size()));
      };
      all[i] = {id("name"), id("type"), id("value"), id("body"), id("receiver"), id("trait")};
    }
    return all;
  }();
  return fields[static_cast<std::size_t>(language)];
}

// field() by a cached id; a grammar without that field gives a null node.
TSNode field_by_id(TSNode node, TSFieldId id) {
  return id == 0 ? TSNode{} : ts_node_child_by_field_id(node, id);
}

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

// One pre-order pass collecting symbol records. The enclosing-class names of the open levels are
// kept on a stack as the walk enters and leaves the nodes that set them, so nesting depth costs
// heap memory, never native stack.
class SymbolWalk {
 public:
  SymbolWalk(std::string_view code, Language language, bool test_file, SymbolRules rules)
      : kind_of_(symbol_kinds(language)),
        fields_(symbol_fields(language)),
        code_(code),
        language_(language),
        language_name_(language_name(language)),
        test_file_(test_file),
        code_is_utf8_(is_valid_utf8(code)),
        javascript_family_(is_javascript_family(language)),
        typescript_(language == Language::kTypeScript || language == Language::kTsx),
        extended_(rules.extended),
        // Go and C-family code is documented with plain line comments by convention.
        line_comments_document_(rules.extended &&
                                (language == Language::kGo || language == Language::kC ||
                                 language == Language::kCpp)),
        c_family_(rules.extended && (language == Language::kC || language == Language::kCpp)
                      ? &CFamilyRules::of(language)
                      : nullptr),
        source_(code, code_is_utf8_) {}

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
      // An impl block is no symbol itself; its target type is the parent of what it defines.
      const TSNode target = field_by_id(node, fields_.type);
      if (!ts_node_is_null(target)) {
        push_parent(at, std::string(trimmed_text(target)));
        const TSNode trait = field_by_id(node, fields_.trait);
        if (extended_ && !ts_node_is_null(trait)) parents_.back().trait = trimmed_text(trait);
      }
      return true;
    }

    std::optional<SymbolKind> symbol;
    TSNode name{};  // Go's type declarations find it in their first type_spec
    switch (language_) {
      case Language::kPython:
        if (kind == kClassDefinition) symbol = SymbolKind::kClass;
        if (kind == kFunctionDefinition) symbol = SymbolKind::kFunction;
        break;
      case Language::kJavaScript:
      case Language::kTypeScript:
      case Language::kTsx:
        if (kind == kClassDeclaration) symbol = SymbolKind::kClass;
        if (kind == kMethodDefinition) symbol = SymbolKind::kMethod;
        if (kind == kFunctionDeclaration) symbol = SymbolKind::kFunction;
        if (typescript_ && kind == kEnumDeclaration) symbol = SymbolKind::kEnum;
        if (typescript_ && kind == kInterfaceDeclaration) symbol = SymbolKind::kInterface;
        if (typescript_ && kind == kTypeAliasDeclaration) symbol = SymbolKind::kType;
        break;
      case Language::kGo:
        if (extended_ && kind == kTypeDeclaration) {
          add_go_types(at);
          return true;
        }
        if (kind == kTypeDeclaration) symbol = go_type_declaration(node, name);
        if (kind == kMethodDeclaration) symbol = SymbolKind::kMethod;
        if (kind == kFunctionDeclaration) symbol = SymbolKind::kFunction;
        break;
      case Language::kRust:
        if (kind == kStructItem || kind == kEnumItem) symbol = SymbolKind::kClass;
        if (kind == kTraitItem) symbol = SymbolKind::kInterface;
        if (kind == kFunctionItem) symbol = SymbolKind::kFunction;
        if (extended_ && kind == kTypeItem) symbol = SymbolKind::kType;
        if (extended_ && kind == kMacroDefinition) symbol = SymbolKind::kMacro;
        break;
      case Language::kC:
      case Language::kCpp:
        break;
    }
    if (!symbol) return true;
    if (kind != kTypeDeclaration) name = field_by_id(node, fields_.name);
    if (ts_node_is_null(name)) return true;

    // A function anywhere below a class, or inside an impl block, is one of its methods.
    if (*symbol == SymbolKind::kFunction && !parents_.empty()) symbol = SymbolKind::kMethod;
    SymbolRecord& record = add_record(at, std::string(trimmed_text(name)), *symbol);
    record.visibility = visibility_of(node, record.name);
    if (extended_ && kind == kMethodDeclaration && language_ == Language::kGo) {
      record.parent = go_receiver_type(node);
    }
    // Only classes hand their name down; structs, traits, Go types and interfaces do not.
    if ((language_ == Language::kPython && kind == kClassDefinition) ||
        (javascript_family_ && kind == kClassDeclaration)) {
      push_parent(at, record.name);
    }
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

  // C and C++ (extended rules): CFamilyRules says what the node defines.
  bool enter_c_family(const WalkPosition& at) {
    const bool in_type = !parents_.empty() && parents_.back().type_scope;
    found_.clear();
    const CVisit visit = c_family_->visit(at.node(), in_type, source_, found_);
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
              : add_record_at(specs[i], comments_before(specs.data(), i),
                              std::string(trimmed_text(name)), symbol);
      record.visibility = visibility_of(specs[i], record.name);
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
      copy.category = category_of(copy.name);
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
    r.line_start = start_line(construct);
    r.line_end = end_line(construct);
    if (c_family_ != nullptr) {
      const bool macro = c_family_->is_macro(construct);
      r.signature = c_family_signature(construct, field_by_id(construct, fields_.body), macro,
                                       source_);
      // A preprocessor line's node ends after its line break, at the start of the next line.
      if (r.line_end > r.line_start && ts_node_end_point(construct).column == 0) --r.line_end;
    } else {
      r.signature = symbol_signature(text(construct), language_ == Language::kPython);
    }
    r.docstring = std::move(docstring);
    if (!parents_.empty()) {
      r.parent = parents_.back().name;
      r.trait = parents_.back().trait;
    }
    r.visibility = Visibility::kPublic;
    r.category = category_of(r.name);
    return r;
  }

  Category category_of(std::string_view name) const {
    return test_file_ || is_test_name(name, language_name_) ? Category::kTest
                                                            : Category::kImplementation;
  }

  std::optional<std::string> docstring_of(const WalkPosition& at) {
    if (language_ == Language::kPython) {
      // A string literal as the first statement of the body.
      const TSNode body = field_by_id(at.node(), fields_.body);
      if (!ts_node_is_null(body) && ts_node_child_count(body) > 0) {
        const TSNode first = ts_node_child(body, 0);
        if (kind_of_(first) == kExpressionStatement && ts_node_child_count(first) > 0) {
          const TSNode literal = ts_node_child(first, 0);
          if (kind_of_(literal) == kStringNode) return clean_docstring(text(literal));
        }
      }
    }
    return leading_comments(at);
  }

  // The documentation comments directly before the construct, earliest first. Any other sibling
  // in between (an attribute, a decorator, the "export" keyword) ends the search. The walk has the
  // preceding siblings at hand; tree-sitter's own sibling lookup would descend from the root.
  std::optional<std::string> leading_comments(const WalkPosition& at) {
    const auto [siblings, count] = at.preceding_siblings();
    return comments_before(siblings, count);
  }

  // The documentation of the comments that end the first `count` of `siblings`.
  std::optional<std::string> comments_before(const TSNode* siblings, std::size_t count) {
    std::size_t first = count;  // the run of comments ends just before the construct
    while (first > 0) {
      const std::uint8_t kind = kind_of_(siblings[first - 1]);
      if (kind != kComment && kind != kLineComment && kind != kBlockComment) break;
      --first;
    }
    std::optional<std::string> doc;
    for (std::size_t i = first; i < count; ++i) {
      const std::string_view comment = trimmed_text(siblings[i]);
      if (comment.empty()) continue;
      std::optional<std::string> line = doc_comment_line(comment);
      if (!line && line_comments_document_ && starts_with(comment, "//")) {
        line = std::string(after_run_of(comment, '/'));
      }
      if (!line) continue;
      if (doc) {
        *doc += '\n';
        *doc += *line;
      } else {
        doc = std::move(line);
      }
    }
    return doc;
  }

  Visibility visibility_of(TSNode construct, std::string_view name) {
    switch (language_) {
      case Language::kGo:
        // Go exports by capitalisation: anything not starting with a lower-case letter counts.
        return is_lower_case_letter(code_point_at(name, 0)) ? Visibility::kInternal
                                                            : Visibility::kPublic;
      case Language::kRust: {
        bool pub = false;
        for_each_child(construct, [&](TSNode child) {
          pub = kind_of_(child) == kVisibilityModifier || trimmed_text(child) == "pub";
          return !pub;
        });
        return pub ? Visibility::kPublic : Visibility::kPrivate;
      }
      case Language::kPython:
        // Name mangling makes "__x" private; "__x__" names are special, not private.
        if (starts_with(name, "__") && !ends_with(name, "__")) return Visibility::kPrivate;
        return starts_with(name, "_") ? Visibility::kInternal : Visibility::kPublic;
      default:
        return Visibility::kPublic;
    }
  }

  // The node's text, or empty when its bytes are not valid UTF-8. In valid text every node lies
  // on character boundaries (the lexer reads whole code points), so one check of the whole text
  // spares a check per node: a per-node check would cost the whole text again for every
  // enclosing definition.
  std::string_view text(TSNode node) const {
    if (!code_is_utf8_) return node_text(node, code_);
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    if (end < start || end > code_.size()) return {};
    return code_.substr(start, end - start);
  }
  std::string_view trimmed_text(TSNode node) const { return trim(text(node)); }

  const KindTable& kind_of_;
  const SymbolFields& fields_;
  const std::string_view code_;
  const Language language_;
  const std::string_view language_name_;
  const bool test_file_;
  const bool code_is_utf8_;
  const bool javascript_family_;
  const bool typescript_;
  const bool extended_;
  const bool line_comments_document_;
  const CFamilyRules* const c_family_;  // C and C++ under the extended rules, else null
  const SourceText source_;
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
