// The safe extraction of a range of lines from a file inside a repository. Plain C++; no Python
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The lines extract_code_by_line_range found, and what it knows of the file.
struct LineRange {
  std::string code;                        // the extracted lines, terminators as in the file
  std::uint64_t extracted_line_start = 0;  // line_start as asked
  std::uint64_t extracted_line_end = 0;    // last line that contributed; line_start - 1 if none
  std::uint64_t file_line_count = 0;       // lines in the whole file
  bool truncated = false;                  // file ended before line_end, or the limit cut the text
};

// Lines [line_start, line_end] (1-based, inclusive) of `filename` inside the directory
// `repo_path`, reading the whole file once in 8 KiB reads; `max_code_chars` caps the text (whole
// lines by bytes; a first line that alone is too long is cut to that many code points). Refuses,
// as Error(kValue), a zero line_start, line_end < line_start, an absolute or `..`-holding
// filename, a repo_path that cannot be canonicalised and a file resolving outside it; as
// Error(kFileNotFound) a file that cannot be resolved or opened; as Error(kOs) "read failed: ..."
// a directory, FIFO, device or socket (refused before it is opened, and never waited on), a read
// error or bytes that are not UTF-8 anywhere in the file. Memory holds the returned text plus one
// read buffer. Only reads; the file is closed on every path.
LineRange extract_code_by_line_range(std::string_view repo_path, std::string_view filename,
                                     std::uint64_t line_start, std::uint64_t line_end,
                                     std::optional<std::uint64_t> max_code_chars);

}  // namespace vantrel
