// Inheritance edges (see extract_relationships in code_parser.h): Python's base classes and
// TypeScript's heritage clauses.
#include <string>
#include <vector>

#include "code/code_walks.h"

namespace vantrel::code {

using namespace internal;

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

}  // namespace vantrel::code
