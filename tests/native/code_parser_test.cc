// Unit tests of the source-code front end and of the import, call and relationship walkers.
#include "code_parser.h"

#include <gtest/gtest.h>

#include "code_parser_internal.h"

namespace vantrel::code {
namespace {

TEST(Smoke, Imports) {
  auto r = extract_imports("import os, sys as system\nfrom . import x\nfrom os import path\n", "python");
  EXPECT_EQ(r, (std::vector<std::string>{"os", "sys", "."}));
}

}  // namespace
}  // namespace vantrel::code
