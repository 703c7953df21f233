// Unit tests of the file of BM25+ engines: engines read back score exactly as the written ones,
// and a file that is cut short, damaged or made for other files is refused, never read.
#include "search/bm25_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "util/common.h"

namespace vantrel {
namespace {

// Indexes the texts through string_view copies that borrow from texts, so the strings must stay
// alive at least until index returns; the engine is returned already indexed.
std::unique_ptr<Bm25Engine> engine_over(Bm25Params params, const std::vector<std::string>& texts) {
  auto engine = std::make_unique<Bm25Engine>(params);
  std::vector<std::string_view> views(texts.begin(), texts.end());
  engine->index(views);
  return engine;
}

// Fixture holding three differently tuned engines and one file path; every test writes those
// engines to the path and then reads or damages the bytes.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs of the test binary from writing the same
    // file; TearDown removes it after each test.
    path_ = ::testing::TempDir() + "bm25_store_test_" + std::to_string(::getpid()) + ".bin";
    // The first engine mixes an empty document, one word in three casings and multi-byte UTF-8
    // words, so the file must carry empty lengths and non-ASCII terms.
    engines_.push_back(engine_over(
        {1.2f, 0.75f, 1.0f},
        {"parse the config file", "open a socket and read the config", "", "Parse parse PARSE",
         "unicode \xc3\xa9t\xc3\xa9 caf\xc3\xa9 words", "write the file to disk"}));
    engines_.push_back(engine_over({1.5f, 0.5f, 0.25f}, {}));   // an engine of no documents
    engines_.push_back(engine_over({0.9f, 0.3f, 0.5f}, {"socket", "socket socket", "disk"}));
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Non-owning pointers in the form write takes; engines_ keeps ownership and must outlive the
  // returned vector.
  std::vector<const Bm25Engine*> written() const {
    std::vector<const Bm25Engine*> out;
    for (const auto& engine : engines_) out.push_back(engine.get());
    return out;
  }
  // Reads the whole file as raw bytes, both for comparing files and for the in-memory read path.
  std::string bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string path_;
  std::vector<std::unique_ptr<Bm25Engine>> engines_;
};

// Equality is checked on scores, statistics, parameters and per-term values, so a read engine must
// restore its whole state, not just its term lists.
void expect_same_scores(const Bm25Engine& a, const Bm25Engine& b) {
  const char* queries[] = {"parse config", "the file", "socket socket disk", "café été",
                           "nothing matches", "", "parse parse file"};
  for (const char* query : queries) {
    // Each query runs at two thresholds, so hits that pass only the lower one are compared as
    // well.
    for (float threshold : {0.0f, -1.0f}) {
      const auto x = a.score(query, std::nullopt, threshold);
      const auto y = b.score(query, std::nullopt, threshold);
      ASSERT_EQ(x.size(), y.size()) << query;
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].doc, y[i].doc) << query;
        // memcmp compares the bit patterns: 0.0 and -0.0 differ, and a score that is only
        // approximately equal fails.
        EXPECT_EQ(std::memcmp(&x[i].score, &y[i].score, sizeof(float)), 0) << query;
      }
    }
  }
  EXPECT_EQ(a.stats().num_docs, b.stats().num_docs);
  EXPECT_EQ(a.stats().vocab_size, b.stats().vocab_size);
  EXPECT_EQ(a.stats().avg_doc_length, b.stats().avg_doc_length);
  EXPECT_EQ(a.params().k1, b.params().k1);
  EXPECT_EQ(a.params().b, b.params().b);
  EXPECT_EQ(a.params().delta, b.params().delta);
  EXPECT_EQ(a.idf("parse"), b.idf("parse"));
  EXPECT_EQ(a.doc_freq("socket"), b.doc_freq("socket"));
}

TEST_F(StoreTest, ReadEnginesScoreAsTheWrittenOnes) {
  Bm25Store::write(path_, "token-1", written());
  for (const auto& read : {Bm25Store::read_file(path_, "token-1"),
                           Bm25Store::read(bytes(), "token-1")}) {
    ASSERT_EQ(read.size(), engines_.size());
    for (std::size_t i = 0; i < read.size(); ++i) expect_same_scores(*engines_[i], *read[i]);
  }
  // Rewriting a read engine gives the same file.
  const std::string first = bytes();
  auto again = Bm25Store::read_file(path_, "token-1");
  std::vector<const Bm25Engine*> views;
  for (const auto& engine : again) views.push_back(engine.get());
  Bm25Store::write(path_, "token-1", views);
  EXPECT_EQ(bytes(), first);
}

// Returns the kind of Error that read throws; a read that succeeds records a failure and returns
// kRuntime, so the caller's kValue assertion fails as well.
ErrorKind kind_of_failure(const std::string& data, const std::string& token) {
  try {
    Bm25Store::read(data, token);
  } catch (const Error& error) {
    return error.kind();
  }
  ADD_FAILURE() << "read a file it should refuse";
  return ErrorKind::kRuntime;
}

// For a file of N bytes this checks N strict prefixes, N copies each with bit 4 of one byte
// flipped, and one copy with a trailing byte; each must be refused as kValue, so no byte of the
// file goes unchecked.
TEST_F(StoreTest, EveryCutAndEveryDamagedByteIsRefused) {
  Bm25Store::write(path_, "token-1", written());
  const std::string data = bytes();
  for (std::size_t size = 0; size < data.size(); ++size) {
    ASSERT_EQ(kind_of_failure(data.substr(0, size), "token-1"), ErrorKind::kValue) << size;
  }
  for (std::size_t at = 0; at < data.size(); ++at) {
    std::string damaged = data;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ASSERT_EQ(kind_of_failure(damaged, "token-1"), ErrorKind::kValue) << at;
  }
  EXPECT_EQ(kind_of_failure(data + "x", "token-1"), ErrorKind::kValue);
}

TEST_F(StoreTest, ForeignFilesAreRefusedWithTheirReason) {
  Bm25Store::write(path_, "token-1", written());
  struct Case {
    std::string data;
    std::string token;
    const char* reason;
  };
  // Cases: a wrong token, an empty token, a foreign file header padded with zeros, and empty data,
  // each matched against a phrase expected in the error message.
  const Case cases[] = {
      {bytes(), "token-2", "indexes other files"},
      {bytes(), "", "indexes other files"},
      {"SQLite format 3" + std::string(100, '\0'), "token-1", "not a file of engines"},
      {"", "token-1", "truncated"},
  };
  for (const Case& c : cases) {
    try {
      Bm25Store::read(c.data, c.token);
      ADD_FAILURE() << c.reason;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kValue);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

// Reading a missing file and writing inside a missing directory both report kFileNotFound; a token
// one byte over kMaxToken is refused at write time.
TEST_F(StoreTest, MissingFilesAndUnwritablePathsAreOsFailures) {
  try {
    Bm25Store::read_file(path_ + ".missing", "t");
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kFileNotFound);
  }
  try {
    Bm25Store::write(path_ + ".missing/inside", "t", written());
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kFileNotFound);
  }
  EXPECT_THROW(Bm25Store::write(path_, std::string(Bm25Store::kMaxToken + 1, 't'), written()),
               Error);
}

}  // namespace
}  // namespace vantrel
