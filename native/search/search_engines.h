// The BM25+ engines of the search command's own module and the file of them (search_engines.cc).
#pragma once

#include "module/py_object.h"

namespace vantrel {

// Adds engine_index, engine_score, save_engines and load_engines to the module.
void add_engine_functions(PyObject* module);

}  // namespace vantrel
