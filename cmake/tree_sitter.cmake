# The tree-sitter runtime and the eight grammars, built as static libraries from the sources that
# scripts/fetch_tree_sitter.sh unpacks into its cache (pinned and verified by cmake/tree_sitter.lock).
# Defines the target vantrel_tree_sitter, which links the runtime and every grammar.
#
# These are third-party C sources: they get neither the project's warnings nor -Werror, and the
# large generated parser tables are compiled at -O2 (-O3 costs build time on two cores and buys
# nothing measurable in parse speed).

execute_process(
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/fetch_tree_sitter.sh
  OUTPUT_VARIABLE VANTREL_TS_SOURCES OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
# Refetch (and re-verify) when the pinned versions change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/tree_sitter.lock)

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/tree_sitter.lock VANTREL_TS_LOCK REGEX "^[a-z]")
foreach(line IN LISTS VANTREL_TS_LOCK)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  string(REPLACE "-" "_" var "${name}")
  set(VANTREL_TS_DIR_${var} "${VANTREL_TS_SOURCES}/${name}-${version}")
endforeach()

set(VANTREL_TS_C_FLAGS -O2 -w)

set(runtime ${VANTREL_TS_DIR_tree_sitter}/vendor/tree-sitter/lib)
add_library(vantrel_ts_runtime STATIC ${runtime}/src/lib.c)
target_include_directories(vantrel_ts_runtime PRIVATE ${runtime}/src)
# SYSTEM: api.h is included by the project's C++ code, which is compiled with strict warnings.
target_include_directories(vantrel_ts_runtime SYSTEM PUBLIC ${runtime}/include)
target_compile_definitions(vantrel_ts_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(vantrel_ts_runtime PRIVATE ${VANTREL_TS_C_FLAGS})

# vantrel_ts_grammar(TARGET SRC_DIR): parser.c and, where the grammar has one, scanner.c.
function(vantrel_ts_grammar target dir)
  set(sources ${dir}/parser.c)
  if(EXISTS ${dir}/scanner.c)
    list(APPEND sources ${dir}/scanner.c)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PRIVATE ${dir})
  target_compile_options(${target} PRIVATE ${VANTREL_TS_C_FLAGS})
endfunction()

vantrel_ts_grammar(vantrel_ts_python ${VANTREL_TS_DIR_tree_sitter_python}/src)
vantrel_ts_grammar(vantrel_ts_javascript ${VANTREL_TS_DIR_tree_sitter_javascript}/src)
vantrel_ts_grammar(vantrel_ts_typescript ${VANTREL_TS_DIR_tree_sitter_typescript}/typescript/src)
vantrel_ts_grammar(vantrel_ts_tsx ${VANTREL_TS_DIR_tree_sitter_typescript}/tsx/src)
vantrel_ts_grammar(vantrel_ts_rust ${VANTREL_TS_DIR_tree_sitter_rust}/src)
vantrel_ts_grammar(vantrel_ts_go ${VANTREL_TS_DIR_tree_sitter_go}/src)
vantrel_ts_grammar(vantrel_ts_c ${VANTREL_TS_DIR_tree_sitter_c}/src)
vantrel_ts_grammar(vantrel_ts_cpp ${VANTREL_TS_DIR_tree_sitter_cpp}/src)

add_library(vantrel_tree_sitter INTERFACE)
target_link_libraries(vantrel_tree_sitter INTERFACE vantrel_ts_runtime
  vantrel_ts_python vantrel_ts_javascript vantrel_ts_typescript vantrel_ts_tsx
  vantrel_ts_rust vantrel_ts_go vantrel_ts_c vantrel_ts_cpp)
