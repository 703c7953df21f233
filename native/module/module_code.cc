// The entries of source-code analysis (see module_entries.h).
#include "module/module_entries.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/code_parser.h"
#include "module/py_code_words.h"

namespace vantrel::entries {

// Runs without call.compute, so the lookup always holds the interpreter lock.
Object is_language_supported(Call& call) {
  std::string_view language = call.arg<Text>(0);
  return py_bool(code::is_language_supported(language));
}

// The string views point into the argument objects and are read inside compute, possibly with the
// interpreter lock released, before any result object is built.
Object extract_imports_ast(Call& call) {
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  std::vector<std::string> imports =
      call.compute([&] { return code::extract_imports(source, language); });
  return list_of(imports);
}

// (callee, line, call_type, context, receiver, is_recursive) tuples.
Object extract_calls(Call& call) {
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  // The row's default text "None" binds to an empty optional, which is passed on as no current
  // function.
  std::optional<std::string_view> current = call.arg<OptionalKind<Text>>(2);
  std::vector<code::CallRecord> calls =
      call.compute([&] { return code::extract_calls(source, language, current); });
  // Both strs are made on the first call and reused by every later one.
  static ConstantStr function_call("function_call");
  static ConstantStr method_call("method_call");
  return list_of(calls, [&](const code::CallRecord& r) {
    // Only kMethodCall becomes "method_call"; every other call type becomes "function_call".
    ConstantStr& type = r.call_type == code::CallType::kMethodCall ? method_call : function_call;
    return tuple_of(r.callee, r.line, type, r.context, r.receiver, r.is_recursive);
  });
}

// (name, kind, line_start, line_end, signature, docstring, parent, visibility, category)
// tuples. The words of kind, visibility and category are strs made once per process.
Object extract_symbols(Call& call) {
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  std::string_view filename = call.arg<Text>(2);
  std::vector<code::SymbolRecord> symbols =
      call.compute([&] { return code::extract_symbols(source, language, filename); });
  // One tuple per record, in the order the parser returned them; kind, visibility and category map
  // to strs that are made once per process.
  return list_of(symbols, [&](const code::SymbolRecord& r) {
    return tuple_of(r.name, kind_str(r.kind), r.line_start, r.line_end, r.signature,
                    r.docstring, r.parent, visibility_str(r.visibility),
                    category_str(r.category));
  });
}

// (source, target, relation, line, confidence) tuples.
Object extract_relationships(Call& call) {
  std::string_view source = call.arg<Text>(0);
  std::string_view language = call.arg<Text>(1);
  std::vector<code::RelationshipRecord> edges =
      call.compute([&] { return code::extract_relationships(source, language); });
  static ConstantStr extends("extends");
  static ConstantStr implements("implements");
  return list_of(edges, [&](const code::RelationshipRecord& r) {
    // Any relation other than kImplements is reported as "extends".
    ConstantStr& relation = r.relation == code::Relation::kImplements ? implements : extends;
    return tuple_of(r.source, r.target, relation, r.line, r.confidence);
  });
}

}  // namespace vantrel::entries
