// The entries of the graph algorithms (see module_entries.h).
#include "module/module_entries.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "graph/graph_algos.h"

namespace vantrel::entries {

// The edge list arrives interned (names once, edges as index pairs); results name nodes with the
// caller's own str objects, found by node index, or by position for start nodes outside the
// graph.

Object pagerank_entry(Call& call) {
  InternedEdges graph = call.arg<IndexedEdges>(0);
  // Computed in single precision: the float arguments are narrowed, rounding to nearest.
  const auto damping = static_cast<float>(call.arg<Float>(1));
  const std::uint64_t max_iterations = call.arg<Count>(2);
  const auto tolerance = static_cast<float>(call.arg<Float>(3));
  const std::vector<float> scores = call.compute([&] {
    return pagerank(graph.names.size(), graph.edges, damping, max_iterations, tolerance);
  });
  return node_scores(graph, scores);
}

Object strongly_connected_components_entry(Call& call) {
  // A few edges on PyPy: the whole call at interpreter level (see py_crossing.h).
  PyObject* edges = call.args[0];
  if ((PyList_CheckExact(edges) || PyTuple_CheckExact(edges)) &&
      whole_wanted(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(edges)), kWholeEdges)) {
    Object groups = call_helper(whole_calls().strongly_connected_components, edges);
    if (groups.get() != Py_None) {
      if (!PyList_CheckExact(groups.get())) throw std::logic_error("whole SCC returned no list");
      return groups;
    }
  }
  InternedEdges graph = call.arg<Edges>(0);
  const Components components = call.compute(
      [&] { return strongly_connected_components(graph.names.size(), graph.edges); });
  return node_groups(graph, components.nodes, components.starts);
}

namespace {

struct BfsArguments {
  InternedEdges graph;
  TextListKind::Value start_nodes;
  std::uint64_t max_hops;
  std::uint64_t max_results;
  bool bidirectional;

  explicit BfsArguments(Call& call)
      : graph(call.arg<Edges>(0)),
        start_nodes(call.arg<Texts>(1)),
        max_hops(call.arg<Count>(2)),
        max_results(call.arg<Count>(3)),
        bidirectional(call.arg<Flag>(4)) {}
};

}  // namespace

Object bfs_expansion_entry(Call& call) {
  BfsArguments a(call);
  const std::vector<HopCount> reached = call.compute([&] {
    return bfs_expansion(a.graph.names, a.graph.edges, a.start_nodes.items, a.max_hops,
                         a.max_results, a.bidirectional);
  });
  std::vector<std::uint32_t> nodes;
  for (const HopCount& hit : reached) {
    if (hit.node.in_graph) nodes.push_back(static_cast<std::uint32_t>(hit.node.id));
  }
  const NodeNames names(a.graph, nodes);
  Object dict = check(PyDict_New());
  std::size_t k = 0;
  for (const HopCount& hit : reached) {
    PyObject* key = hit.node.in_graph ? names[k++] : text_object(a.start_nodes, hit.node.id);
    Object hops = py_int(hit.hops);
    check_status(PyDict_SetItem(dict.get(), key, hops.get()));
  }
  return dict;
}

Object bfs_traversal_edges_entry(Call& call) {
  BfsArguments a(call);
  const std::vector<TreeEdge> tree = call.compute([&] {
    return bfs_traversal_edges(a.graph.names, a.graph.edges, a.start_nodes.items, a.max_hops,
                               a.max_results, a.bidirectional);
  });
  static ConstantStr kImports("imports");
  static ConstantStr kImportedBy("imported_by");
  std::vector<std::uint32_t> nodes;
  for (const TreeEdge& e : tree) {
    nodes.push_back(e.from);
    nodes.push_back(e.to);
  }
  const NodeNames names(a.graph, nodes);
  std::size_t k = 0;
  return list_of(tree, [&](const TreeEdge& e) {
    PyObject* from = names[k++];
    PyObject* to = names[k++];
    return tuple_of(from, to,
                    e.relation == Relation::kImports ? kImports : kImportedBy, e.hops);
  });
}

}  // namespace vantrel::entries
