// Imports (see extract_imports in code_parser.h): one rule per language family, keyed on the
// node kinds that import something.
#include <string>
#include <unordered_set>
#include <vector>

#include "code/code_walks.h"

namespace vantrel::code {

using namespace internal;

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

}  // namespace vantrel::code
