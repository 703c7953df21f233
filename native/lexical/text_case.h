// Lower-casing for the tokenizers. Internal to the lexical-search subsystem.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::text {

// Appends `text` to `out` with the full, language-independent lower-case mapping (Final_Sigma
// applied within `text`, ill-formed bytes copied as they are); ASCII text is lowered in place
// without ICU. Thread-safe. Throws std::length_error for a text of 2^29 bytes or more that is
// not ASCII and std::runtime_error if ICU fails; `out` then keeps its old contents, maybe with
// more bytes after them.
void append_lower(std::string_view text, std::string& out);

}  // namespace vantrel::text
