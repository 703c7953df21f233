// Lower-casing (see text_case.h).
#include "lexical/text_case.h"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vantrel::text {
namespace {

// Full default lower-casing through ICU's UTF-8 case mapper with the root locale ("" is root;
// a null locale would pick up the process's default, Turkish rules included). The mapper
// applies Final_Sigma within the string it is given and copies ill-formed bytes through.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> m(ucasemap_open("", 0, &status),
                                                    &ucasemap_close);
    if (U_FAILURE(status) || !m) throw std::runtime_error("ICU case map unavailable");
    return m;
  }();
  return map.get();
}

}  // namespace

void append_lower(std::string_view text, std::string& out) {
  // ASCII fast path: copy and lower in place; the first non-ASCII byte hands the whole text to
  // ICU instead.
  const std::size_t base = out.size();
  out.append(text);
  char* p = out.data() + base;
  bool ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') p[i] = static_cast<char>(c + 32);
  }
  if (ascii) return;
  out.resize(base);
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    throw std::length_error("word too long to lower-case");
  }
  // One code point lower-cases to at most three, each at most as long as UTF-8 allows; start
  // with room for the usual case and let ICU report the exact size otherwise.
  std::int32_t capacity = static_cast<std::int32_t>(text.size()) + 16;
  for (;;) {
    out.resize(base + static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + base, capacity,
                                          text.data(), static_cast<std::int32_t>(text.size()),
                                          &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = n;
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU lower-casing failed");
    out.resize(base + static_cast<std::size_t>(n));
    return;
  }
}

}  // namespace vantrel::text
