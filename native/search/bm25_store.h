// A file of BM25+ engines: the indexes of several engines (bm25_engine.h) written once and read
// back by a later process, which then scores exactly as the engines that were written (the same
// postings, contributions and idfs, bit for bit), without tokenizing the corpus again.
//
// The file: a header (magic, format, byte order, the caller's token, the engine count, the
// payload's size and checksum) and, per engine, its parameters, counts and arrays. The reader
// trusts nothing: every count is checked against the bytes that remain, every posting against
// the engine's documents, and the checksum against the payload, before an engine is made. A file
// that fails any check is refused with an Error naming what is wrong.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lexical/bm25_engine.h"

namespace vantrel {

struct Bm25Store {
  // Writes `engines` with `token` (the caller's identification of what the engines index, at
  // most kMaxToken bytes) to `path`, creating or truncating it. Throws Error (kOs) if writing
  // fails; the file is then incomplete, and its reader refuses it.
  static void write(const std::string& path, std::string_view token,
                    const std::vector<const Bm25Engine*>& engines);

  // The engines of a file's bytes, which must carry `token`. Throws Error (kValue) with the
  // reason when the bytes are not such a file (foreign, truncated, damaged, another token).
  static std::vector<std::unique_ptr<Bm25Engine>> read(std::string_view bytes,
                                                       std::string_view token);

  // read() over the file at `path`, mapped into memory. Throws Error: kFileNotFound when there
  // is no file, kOs when it cannot be read, kValue as read().
  static std::vector<std::unique_ptr<Bm25Engine>> read_file(const std::string& path,
                                                            std::string_view token);

  static constexpr std::size_t kMaxToken = 1024;

 private:
  struct Reader;  // fills the engines' indexes (bm25_store.cc)
};

}  // namespace vantrel
