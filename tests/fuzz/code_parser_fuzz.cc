// Every extraction function in every language on arbitrary text: the low three bits of the
// selector pick the language, the next two the function, and bit 0x40 swaps the function for the
// search command's one-parse extraction (bit 0x80 asks it for the deep walks). Extraction never
// fails for content, so any exception is a finding too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "code/code_extract.h"
#include "code/code_parser.h"
#include "fuzz_common.h"

namespace {
constexpr std::array<std::string_view, 8> kLanguages = {
    "python", "javascript", "typescript", "tsx", "rust", "go", "c", "cpp"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::Input in;
  if (!vantrel::fuzz::split(data, size, in)) return 0;
  std::string_view language = kLanguages[in.selector & 7u];
  // A ".tsx" file name switches typescript to the tsx grammar; "test_" marks test code.
  std::string_view filename = (in.selector & 0x20u) ? "pkg/test_a.tsx" : "pkg/a.py";
  if (in.selector & 0x40u) {
    vantrel::code::extract_file(in.text, language, filename, (in.selector & 0x80u) != 0);
    return 0;
  }
  switch ((in.selector >> 3) & 3u) {
    case 0:
      vantrel::code::extract_symbols(in.text, language, filename);
      break;
    case 1:
      vantrel::code::extract_imports(in.text, language);
      break;
    case 2:
      vantrel::code::extract_calls(in.text, language,
                                   (in.selector & 0x80u) ? std::optional<std::string_view>("f")
                                                         : std::nullopt);
      break;
    default:
      vantrel::code::extract_relationships(in.text, language);
      break;
  }
  return 0;
}
