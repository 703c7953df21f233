// The file of BM25+ engines: an even selector reads the input as such a file (it must be refused
// with an Error or read whole, never crash), an odd one indexes the input's lines, writes the
// engine and reads it back (it must score as the written one).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "search/bm25_store.h"
#include "util/common.h"
#include "fuzz_common.h"

namespace {

const std::string& scratch_file() {
  static const std::string path = "/tmp/vantrel-fuzz-store-" + std::to_string(::getpid());
  return path;
}

void read_bytes(std::string_view bytes) {
  try {
    for (const auto& engine : vantrel::Bm25Store::read(bytes, "t")) {
      engine->score("a b", 5, 0.0f);
    }
  } catch (const vantrel::Error&) {
  }
}

void round_trip(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) lines.push_back(vantrel::fuzz::take_until(text, '\n'));
  vantrel::Bm25Engine engine({1.2f, 0.75f, 1.0f});
  engine.index(lines);
  vantrel::Bm25Store::write(scratch_file(), "t", {&engine});
  const auto read = vantrel::Bm25Store::read_file(scratch_file(), "t");
  const std::string_view query = lines.empty() ? std::string_view() : lines[0];
  const auto a = engine.score(query, std::nullopt, -1.0f);
  const auto b = read.at(0)->score(query, std::nullopt, -1.0f);
  if (a.size() != b.size()) std::abort();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].doc != b[i].doc || !(a[i].score == b[i].score || a[i].score != a[i].score)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::Input input;
  if (!vantrel::fuzz::split(data, size, input)) return 0;
  if (input.selector & 1u) {
    round_trip(input.text);
  } else {
    read_bytes(input.text);
  }
  return 0;
}
