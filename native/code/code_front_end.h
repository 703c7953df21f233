// The tree-sitter front end of source-code analysis: the language table, the parse step with its
// early exits, node helpers, kind tables and an iterative pre-order walk. Every walker of the
// subsystem (code_walks.h) stands on it. Internal to the source-code subsystem (and its unit
// tests); nothing here sees Python.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "code/code_parser.h"
#include "code/code_text.h"

namespace vantrel::code::internal {

// ---- Language table ----

enum class Language : std::uint8_t { kPython, kJavaScript, kTypeScript, kTsx, kRust, kGo, kC, kCpp };

// The language of a table name ("python", "javascript", "typescript", "tsx", "rust", "go", "c",
// "cpp"), compared byte for byte; none for any other text.
std::optional<Language> language_for_name(std::string_view name);

// The tree-sitter grammar of `language`: constant data that lives for the whole process.
const TSLanguage* grammar_of(Language language);

// True for JavaScript, TypeScript and TSX, whose walkers share most rules.
inline bool is_javascript_family(Language language) {
  return language == Language::kJavaScript || language == Language::kTypeScript ||
         language == Language::kTsx;
}

// ---- Parse step ----

struct ParserDeleter {
  void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// One parse of one text: owns the parser and the tree. Nodes taken from root() are valid only
// while this object lives and point into the text it was parsed from, which the caller keeps
// alive. The tree is freed before the parser.
class ParsedSource {
 public:
  ParsedSource(ParserPtr parser, TreePtr tree) : parser_(std::move(parser)), tree_(std::move(tree)) {}
  TSNode root() const { return ts_tree_root_node(tree_.get()); }

 private:
  ParserPtr parser_;  // declared first so that it is destroyed last
  TreePtr tree_;
};

// Parses all of `code` (UTF-8) with the grammar of `language`, without a previous tree or time
// limit. None when the grammar's ABI version is outside 13 to 15, when tree-sitter returns no
// tree, or when `code` is longer than tree-sitter's 32-bit offsets can address (4 GiB - 1).
// Syntax errors are not failures: they become ERROR and missing nodes in the tree.
std::optional<ParsedSource> parse_source(std::string_view code, Language language);

// The usual front end of an extraction call: none for blank code (checked first) or a name not in
// the language table, else parse_source. Sets `*language_out` to the language when given.
std::optional<ParsedSource> parse_named(std::string_view code, std::string_view language_name,
                                        Language* language_out);

// ---- Node helpers ----
// All take nodes of a live tree; a null node (ts_node_is_null) stands for "none".

// The grammar's type name of the node ("function_definition"); an anonymous node's kind is its
// literal token ("(", "export").
inline std::string_view node_kind(TSNode node) { return ts_node_type(node); }

// The bytes of `code` that the node spans, as a view into `code`; empty if they are not valid
// UTF-8 (or, defensively, if the node lies outside `code`).
std::string_view node_text(TSNode node, std::string_view code);

// node_text without leading and trailing Unicode white space.
inline std::string_view node_trimmed_text(TSNode node, std::string_view code) {
  return trim(node_text(node, code));
}

// The child that the grammar labels with field `name` (tree-sitter's own lookup, which may return
// a node one level below a direct child), or a null node.
inline TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// 1-based rows of the node's start and end points.
inline std::uint64_t start_line(TSNode node) {
  return std::uint64_t{ts_node_start_point(node).row} + 1;
}
inline std::uint64_t end_line(TSNode node) { return std::uint64_t{ts_node_end_point(node).row} + 1; }

// The node's parent and the sibling just before it (anonymous nodes counted), or null nodes.
// tree-sitter finds both by descending from the root, so each costs time proportional to the
// node's depth; inside a walk, prefer WalkPosition, which has them at hand.
inline TSNode parent(TSNode node) { return ts_node_parent(node); }
inline TSNode prev_sibling(TSNode node) { return ts_node_prev_sibling(node); }

// Calls `visit(child)` for every child of `node`, named and anonymous, in source order, as a tree
// cursor enumerates them. Stops early if `visit` returns false (when it returns bool).
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  std::uint32_t count = ts_node_child_count(node);
  if (count == 0) return;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::unique_ptr<TSTreeCursor, void (*)(TSTreeCursor*)> guard(&cursor, ts_tree_cursor_delete);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0 && !ts_tree_cursor_goto_next_sibling(&cursor)) break;
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if constexpr (std::is_same_v<decltype(visit(child)), bool>) {
      if (!visit(child)) break;
    } else {
      visit(child);
    }
  }
}

// All children of `node` in source order (see for_each_child).
std::vector<TSNode> children(TSNode node);

// ---- Kind tables ----

// Numbers the node kinds a walker looks for, per grammar symbol, so that matching a node costs
// one table lookup rather than string comparisons: the walkers visit every node of the tree, and
// the lookup keeps their cost close to the parse's. Kind i of the list gets code i + 1; any other
// kind, and tree-sitter's built-in ERROR symbol, gets 0. Codes follow node_kind exactly: a symbol
// gets a code when its type name (the alias name, for an aliased node) is in the list.
class KindTable {
 public:
  KindTable(const TSLanguage* grammar, std::initializer_list<std::string_view> kinds);
  std::uint8_t operator()(TSNode node) const {
    TSSymbol symbol = ts_node_symbol(node);
    return symbol < codes_.size() ? codes_[symbol] : 0;
  }

 private:
  std::vector<std::uint8_t> codes_;  // by symbol id
};

// One KindTable per language for the same list of kinds. Build it once, as a function-local
// static: it is constant afterwards and may be read by any thread.
class KindTables {
 public:
  explicit KindTables(std::initializer_list<std::string_view> kinds);
  const KindTable& of(Language language) const {
    return tables_[static_cast<std::size_t>(language)];
  }

 private:
  std::vector<KindTable> tables_;  // by Language
};

// ---- Pre-order walk ----

// Where a walk stands: the current node and the path to it. Valid only during the callback that
// receives it.
class WalkPosition {
 public:
  TSNode node() const { return nodes_->back(); }
  // 0 for the node the walk started at.
  std::size_t depth() const { return starts_->size() - 1; }
  // The parent of node(), or a null node at the start node.
  TSNode parent() const { return ancestor(0); }
  // ancestor(0) is the parent, ancestor(1) the grandparent...; a null node past the start node.
  TSNode ancestor(std::size_t up) const {
    if (up >= depth()) return TSNode{};
    return (*nodes_)[(*starts_)[depth() - up] - 1];
  }
  // The sibling just before node() (anonymous nodes counted), or a null node.
  TSNode prev_sibling() const {
    std::size_t here = nodes_->size() - 1;
    return here > starts_->back() ? (*nodes_)[here - 1] : TSNode{};
  }
  // All siblings before node(), earliest first.
  std::pair<const TSNode*, std::size_t> preceding_siblings() const {
    std::size_t first = starts_->back();
    return {nodes_->data() + first, nodes_->size() - 1 - first};
  }
  // All siblings before parent(), earliest first; none at the start node and its children.
  std::pair<const TSNode*, std::size_t> parent_preceding_siblings() const {
    if (depth() < 2) return {nullptr, 0};
    const std::size_t parent_at = (*starts_)[depth()] - 1;
    const std::size_t first = (*starts_)[depth() - 1];
    return {nodes_->data() + first, parent_at - first};
  }

 private:
  friend class PreorderWalk;
  WalkPosition(const std::vector<TSNode>* nodes, const std::vector<std::size_t>* starts)
      : nodes_(nodes), starts_(starts) {}
  const std::vector<TSNode>* nodes_;
  const std::vector<std::size_t>* starts_;
};

// An iterative pre-order walk over a subtree with one tree cursor: every node, named or
// anonymous, exactly once, parents before children, earlier siblings (with their subtrees)
// before later ones. It keeps its path on the heap, so the depth of the tree never costs native
// stack. Memory: the path plus, at each level on it, the siblings already visited.
class PreorderWalk {
 public:
  // `enter(const WalkPosition&)` is called on arrival at each node and returns whether to walk
  // its children (return false to skip the subtree). `leave(const WalkPosition&)` is called when
  // the node and everything below it are done, skipped subtrees and leaves included.
  template <class Enter, class Leave>
  static void run(TSNode start, Enter&& enter, Leave&& leave) {
    PreorderWalk walk(start);
    WalkPosition position(&walk.nodes_, &walk.starts_);
    TSTreeCursor* cursor = &walk.cursor_;
    while (true) {
      if (enter(static_cast<const WalkPosition&>(position)) &&
          ts_tree_cursor_goto_first_child(cursor)) {
        walk.starts_.push_back(walk.nodes_.size());
        walk.nodes_.push_back(ts_tree_cursor_current_node(cursor));
        continue;
      }
      leave(static_cast<const WalkPosition&>(position));
      // Move to the next sibling, climbing out of finished levels first.
      while (true) {
        if (walk.starts_.size() == 1) return;
        if (ts_tree_cursor_goto_next_sibling(cursor)) {
          walk.nodes_.push_back(ts_tree_cursor_current_node(cursor));
          break;
        }
        walk.nodes_.resize(walk.starts_.back());
        walk.starts_.pop_back();
        ts_tree_cursor_goto_parent(cursor);
        leave(static_cast<const WalkPosition&>(position));
      }
    }
  }

  // As above, without a leave callback.
  template <class Enter>
  static void run(TSNode start, Enter&& enter) {
    run(start, std::forward<Enter>(enter), [](const WalkPosition&) {});
  }

 private:
  explicit PreorderWalk(TSNode start);
  ~PreorderWalk() { ts_tree_cursor_delete(&cursor_); }
  PreorderWalk(const PreorderWalk&) = delete;
  PreorderWalk& operator=(const PreorderWalk&) = delete;

  TSTreeCursor cursor_;
  std::vector<TSNode> nodes_;       // per level on the path: the siblings visited so far
  std::vector<std::size_t> starts_;  // index in nodes_ where each level begins
};

}  // namespace vantrel::code::internal
