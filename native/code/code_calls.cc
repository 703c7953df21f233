// Call sites (see extract_calls in code_parser.h): Python's, with the control-flow labels of
// their ancestors, and Go's.
#include <string>
#include <vector>

#include "code/code_walks.h"

namespace vantrel::code {

using namespace internal;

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

}  // namespace vantrel::code
