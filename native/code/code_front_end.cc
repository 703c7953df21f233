// The tree-sitter front end of source-code analysis (see code_front_end.h), and
// is_language_supported of code_parser.h.
#include "code/code_front_end.h"

#include <iterator>
#include <limits>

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

// The order of entries must match the Language enumerators, because grammar_of and KindTables::of
// index by the enum's numeric value: Language::kGo is 5 and must sit at index 5.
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
// parse_source refuses any grammar whose reported ABI version falls outside 13 to 15, before
// handing it to a parser.
constexpr std::uint32_t kMaxAbi = 15;

}  // namespace

// A linear scan of the eight entries with exact byte comparison, so "Python" or " python" gives
// none.
std::optional<Language> language_for_name(std::string_view name) {
  for (const LanguageEntry& entry : kLanguages) {
    if (entry.name == name) return entry.language;
  }
  return std::nullopt;
}

// No bounds check: the enum value is the table index, which holds as long as the table order
// matches the enum.
const TSLanguage* grammar_of(Language language) {
  return kLanguages[static_cast<std::size_t>(language)].grammar();
}

// ---- Parse step ----

std::optional<ParsedSource> parse_source(std::string_view code, Language language) {
  // tree-sitter addresses the text with 32-bit byte offsets.
  if (code.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const TSLanguage* grammar = grammar_of(language);
  std::uint32_t abi = ts_language_abi_version(grammar);
  if (abi < kMinAbi || abi > kMaxAbi) return std::nullopt;
  // A null parser or a rejected grammar both give none. On success the parser moves into
  // ParsedSource together with the tree.
  ParserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
  // With no previous tree this is a full parse. The size cast cannot truncate, because longer text
  // was rejected above.
  TreePtr tree(ts_parser_parse_string_encoding(parser.get(), nullptr, code.data(),
                                               static_cast<std::uint32_t>(code.size()),
                                               TSInputEncodingUTF8));
  if (!tree) return std::nullopt;
  return ParsedSource(std::move(parser), std::move(tree));
}

std::optional<ParsedSource> parse_named(std::string_view code, std::string_view language_name,
                                        Language* language_out) {
  // Blank code returns before the name is looked up, so `*language_out` is left untouched in that
  // case.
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
  // A range outside `code` gives an empty view instead of reading past the text.
  if (end < start || end > code.size()) return {};
  std::string_view text = code.substr(start, end - start);
  // Invalid UTF-8 also yields an empty view, and callers such as ImportList drop empty texts.
  return is_valid_utf8(text) ? text : std::string_view{};
}

std::vector<TSNode> children(TSNode node) {
  std::vector<TSNode> result;
  result.reserve(ts_node_child_count(node));
  for_each_child(node, [&](TSNode child) { result.push_back(child); });
  return result;
}

// Every symbol starts at code 0, so kinds not in the list, and symbols whose name is null, read as
// "not looked for".
KindTable::KindTable(const TSLanguage* grammar, std::initializer_list<std::string_view> kinds)
    : codes_(ts_language_symbol_count(grammar), 0) {
  for (std::size_t symbol = 0; symbol < codes_.size(); ++symbol) {
    const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
    if (name == nullptr) continue;
    // Codes start at 1 in list order. With kinds {"mod_item", "use_declaration"}, a symbol named
    // "use_declaration" gets 2. The break keeps the first match when a kind is listed twice.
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
  // Tables are built in kLanguages order, so of(language) finds its grammar's table at the enum
  // index.
  tables_.reserve(std::size(kLanguages));
  for (const LanguageEntry& entry : kLanguages) tables_.emplace_back(entry.grammar(), kinds);
}

PreorderWalk::PreorderWalk(TSNode start) : cursor_(ts_tree_cursor_new(start)) {
  // Room for ordinary trees up front: small inputs then pay two allocations, not a dozen.
  nodes_.reserve(64);
  starts_.reserve(32);
  nodes_.push_back(start);
  // A single entry in starts_ marks the start node's own level. run returns there, so the walk
  // never moves on to siblings of the start node.
  starts_.push_back(0);
}

}  // namespace internal

// Only the name table is consulted; no grammar is loaded and nothing is parsed.
bool is_language_supported(std::string_view language) {
  return internal::language_for_name(language).has_value();
}

}  // namespace vantrel::code
