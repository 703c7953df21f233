// A file of BM25+ engines (see bm25_store.h).
//
// Layout, every number in the writer's byte order (the reader refuses another order):
//   header   magic "VTRLBM25", u32 format, u32 byte-order mark, u64 token size, u64 engine
//            count, u64 payload size, u64 payload checksum; then the token's bytes
//   payload  per engine: f32 k1, b, delta, average document length; u64 documents, terms,
//            postings, term bytes; u32 term lengths [terms]; the terms' text [term bytes];
//            u32 document frequencies [terms]; f32 idfs [terms]; u32 posting documents
//            [postings]; f32 posting contributions [postings]; u64 document lengths [documents]
// Terms are in term-id order and postings grouped by term in that order, as the engine holds
// them, so a read engine is the written one.
#include "search/bm25_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/common.h"

namespace vantrel {
namespace {

constexpr char kMagic[8] = {'V', 'T', 'R', 'L', 'B', 'M', '2', '5'};
constexpr std::uint32_t kFormat = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8 + 8 + 8 + 8;

[[noreturn]] void refuse(const std::string& why) { throw Error(ErrorKind::kValue, why); }

[[noreturn]] void os_failure(const std::string& what, const std::string& path, int error) {
  throw Error(error == ENOENT ? ErrorKind::kFileNotFound : ErrorKind::kOs,
              what + " " + path + ": " + std::strerror(error));
}

// A 64-bit checksum of the payload, section by section: each section's bytes go through four
// multiply-xor lanes (32-byte blocks), then its tail and size, and the section digest folds
// into the running one. Fast enough to check a few hundred megabytes in a blink; it detects
// damage, not tampering.
class Checksum {
 public:
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t lanes[4] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                              0x27D4EB2F165667C5u};
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32) {
      for (int lane = 0; lane < 4; ++lane) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at + 8 * static_cast<std::size_t>(lane), 8);
        lanes[lane] = (lanes[lane] ^ word) * kPrime;
        lanes[lane] ^= lanes[lane] >> 29;
      }
    }
    std::uint64_t tail = 0;
    for (; at < size; ++at) tail = (tail ^ bytes[at]) * kPrime;
    std::uint64_t digest = size;
    for (std::uint64_t lane : lanes) digest = mix(digest ^ lane);
    state_ = mix(state_ ^ mix(digest ^ tail));
  }
  std::uint64_t value() const noexcept { return state_; }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001B3u * 0xFF51AFD7ED558CCDu | 1u;
  static std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53u;
    x ^= x >> 33;
    return x;
  }
  std::uint64_t state_ = 0x6A09E667F3BCC908u;
};

// ---- Writing ---------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) os_failure("cannot write", path, errno);
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void raw(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) fail();
  }
  // A payload section: written, counted and added to the checksum.
  void section(const void* data, std::size_t size) {
    raw(data, size);
    checksum.add(data, size);
    payload_bytes += size;
  }
  template <typename T>
  void array(const std::vector<T>& values) {
    section(values.data(), values.size() * sizeof(T));
  }
  void rewind() {
    if (std::fseek(file_, 0, SEEK_SET) != 0) fail();
  }
  void close() {
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) os_failure("cannot write", path_, errno);
  }

  Checksum checksum;
  std::uint64_t payload_bytes = 0;

 private:
  [[noreturn]] void fail() { os_failure("cannot write", path_, errno != 0 ? errno : EIO); }
  std::string path_;
  std::FILE* file_ = nullptr;
};

void write_header(Writer& out, std::string_view token, std::uint64_t engines,
                  std::uint64_t payload_bytes, std::uint64_t checksum) {
  const std::uint64_t token_size = token.size();
  out.raw(kMagic, sizeof kMagic);
  out.raw(&kFormat, 4);
  out.raw(&kByteOrder, 4);
  out.raw(&token_size, 8);
  out.raw(&engines, 8);
  out.raw(&payload_bytes, 8);
  out.raw(&checksum, 8);
  out.raw(token.data(), token.size());
}

// ---- Reading ---------------------------------------------------------------------------------

// The bytes of a file or of memory, taken in order; every take is checked against what remains,
// so no count read from the file can make the reader allocate more than the file holds.
class Source {
 public:
  explicit Source(std::string_view bytes) : bytes_(bytes), remaining_(bytes.size()) {}
  Source(int fd, const std::string& path, std::uint64_t size)
      : fd_(fd), path_(path), remaining_(size) {}

  std::uint64_t remaining() const noexcept { return remaining_; }

  void take(void* dest, std::uint64_t size) {
    if (size > remaining_) refuse("it is truncated");
    if (fd_ < 0) {
      if (size > 0) std::memcpy(dest, bytes_.data() + offset_, size);
    } else {
      auto* at = static_cast<char*>(dest);
      std::uint64_t left = size;
      while (left > 0) {
        const ssize_t got = ::pread(fd_, at, left, static_cast<off_t>(offset_ + (size - left)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) os_failure("cannot read", path_, errno);
        if (got == 0) refuse("it is truncated");
        at += got;
        left -= static_cast<std::uint64_t>(got);
      }
    }
    offset_ += size;
    remaining_ -= size;
  }
  template <typename T>
  T value() {
    T x;
    take(&x, sizeof x);
    return x;
  }

 private:
  std::string_view bytes_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_;
};

// A payload section of `count` values of T: sized only after checking that the payload holds
// it, read, and added to the checksum.
template <typename T>
void read_array(Source& in, std::uint64_t& payload_left, Checksum& checksum, std::uint64_t count,
                std::vector<T>& out) {
  if (count > payload_left / sizeof(T)) refuse("a section runs past the end of the file");
  const std::uint64_t bytes = count * sizeof(T);
  out.resize(count);
  in.take(out.data(), bytes);
  checksum.add(out.data(), bytes);
  payload_left -= bytes;
}

}  // namespace

void Bm25Store::write(const std::string& path, std::string_view token,
                      const std::vector<const Bm25Engine*>& engines) {
  if (token.size() > kMaxToken) throw Error(ErrorKind::kValue, "the token is too long");
  Writer out(path);
  // The header is written again at the end, with the payload's size and checksum.
  write_header(out, token, engines.size(), 0, 0);
  for (const Bm25Engine* engine : engines) {
    const Bm25Engine::Index& x = engine->index_;
    const Bm25Params& p = engine->params_;
    const float head[4] = {p.k1, p.b, p.delta, x.avg_doc_length};
    std::vector<std::string_view> terms(x.doc_freqs.size());
    for (const auto& [key, id] : x.term_ids) terms[id] = key.text;
    std::vector<std::uint32_t> lengths;
    lengths.reserve(terms.size());
    std::uint64_t term_bytes = 0;
    for (std::string_view term : terms) {
      lengths.push_back(static_cast<std::uint32_t>(term.size()));
      term_bytes += term.size();
    }
    const std::uint64_t counts[4] = {x.doc_lengths.size(), terms.size(), x.posting_docs.size(),
                                     term_bytes};
    out.section(head, sizeof head);
    out.section(counts, sizeof counts);
    out.array(lengths);
    std::string text;
    text.reserve(term_bytes);
    for (std::string_view term : terms) text.append(term);
    out.section(text.data(), text.size());
    out.array(x.doc_freqs);
    out.array(x.idfs);
    out.array(x.posting_docs);
    out.array(x.posting_contributions);
    out.array(x.doc_lengths);
  }
  const std::uint64_t payload_bytes = out.payload_bytes;
  const std::uint64_t checksum = out.checksum.value();
  out.rewind();
  write_header(out, token, engines.size(), payload_bytes, checksum);
  out.close();
}

// The reading proper, a member so that it may fill an engine's index.
struct Bm25Store::Reader {
  static std::vector<std::unique_ptr<Bm25Engine>> engines(Source& in, std::string_view token);
  static std::unique_ptr<Bm25Engine> engine(Source& in, std::uint64_t& payload_left,
                                            Checksum& checksum);
};

std::vector<std::unique_ptr<Bm25Engine>> Bm25Store::read(std::string_view bytes,
                                                         std::string_view token) {
  Source in(bytes);
  return Reader::engines(in, token);
}

std::vector<std::unique_ptr<Bm25Engine>> Bm25Store::read_file(const std::string& path,
                                                              std::string_view token) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) os_failure("cannot read", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) os_failure("cannot read", path, errno);
  if (!S_ISREG(info.st_mode)) refuse("it is not a regular file");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Source in(fd, path, static_cast<std::uint64_t>(info.st_size));
  return Reader::engines(in, token);
}

std::unique_ptr<Bm25Engine> Bm25Store::Reader::engine(Source& in, std::uint64_t& payload_left,
                                                      Checksum& checksum) {
  float head[4];
  std::uint64_t counts[4];
  if (payload_left < sizeof head + sizeof counts) refuse("it is truncated");
  in.take(head, sizeof head);
  in.take(counts, sizeof counts);
  checksum.add(head, sizeof head);
  checksum.add(counts, sizeof counts);
  payload_left -= sizeof head + sizeof counts;
  const auto [num_docs, num_terms, num_postings, term_bytes] = counts;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (num_docs > kLimit || num_terms > kLimit) refuse("an engine's counts are out of range");

  auto made = std::make_unique<Bm25Engine>(Bm25Params{head[0], head[1], head[2]});
  Bm25Engine::Index& x = made->index_;
  x.avg_doc_length = head[3];
  std::vector<std::uint32_t> lengths;
  read_array(in, payload_left, checksum, num_terms, lengths);
  std::vector<char> text;
  read_array(in, payload_left, checksum, term_bytes, text);
  x.term_ids.reserve(num_terms);
  std::uint64_t at = 0;
  for (std::uint32_t id = 0; id < num_terms; ++id) {
    if (lengths[id] > term_bytes - at) refuse("a term runs past the terms' text");
    const std::string_view term(text.data() + at, lengths[id]);
    at += lengths[id];
    const std::string_view stored = x.terms.store(term);
    if (!x.term_ids.emplace(Bm25Engine::TermKey::of(stored), id).second) {
      refuse("a term occurs twice");
    }
  }
  if (at != term_bytes) refuse("the terms' text has bytes no term holds");
  read_array(in, payload_left, checksum, num_terms, x.doc_freqs);
  read_array(in, payload_left, checksum, num_terms, x.idfs);
  x.posting_starts.assign(num_terms + 1, 0);
  for (std::size_t t = 0; t < num_terms; ++t) {
    x.posting_starts[t + 1] = x.posting_starts[t] + x.doc_freqs[t];
  }
  if (x.posting_starts.back() != num_postings) {
    refuse("the document frequencies do not add up to the postings");
  }
  read_array(in, payload_left, checksum, num_postings, x.posting_docs);
  // The scorer merges posting lists by document: each must ascend within the documents.
  for (std::size_t t = 0; t < num_terms; ++t) {
    std::uint64_t previous = 0;
    for (std::uint64_t i = x.posting_starts[t]; i < x.posting_starts[t + 1]; ++i) {
      const std::uint64_t doc = x.posting_docs[i];
      if (doc >= num_docs || (i > x.posting_starts[t] && doc <= previous)) {
        refuse("a posting list is out of order or names no document");
      }
      previous = doc;
    }
  }
  read_array(in, payload_left, checksum, num_postings, x.posting_contributions);
  read_array(in, payload_left, checksum, num_docs, x.doc_lengths);
  return made;
}

std::vector<std::unique_ptr<Bm25Engine>> Bm25Store::Reader::engines(Source& in,
                                                                    std::string_view token) {
  char magic[sizeof kMagic];
  if (in.remaining() < kHeaderBytes) refuse("it is truncated");
  in.take(magic, sizeof magic);
  if (std::memcmp(magic, kMagic, sizeof magic) != 0) refuse("it is not a file of engines");
  const auto format = in.value<std::uint32_t>();
  const auto order = in.value<std::uint32_t>();
  if (order != kByteOrder) refuse("it was written on a machine of another byte order");
  if (format != kFormat) refuse("it has format " + std::to_string(format) + ", not " +
                                std::to_string(kFormat));
  const auto token_size = in.value<std::uint64_t>();
  const auto count = in.value<std::uint64_t>();
  const auto payload_bytes = in.value<std::uint64_t>();
  const auto checksum_stored = in.value<std::uint64_t>();
  if (token_size > Bm25Store::kMaxToken || token_size > in.remaining()) {
    refuse("it is truncated");
  }
  std::string stored_token(token_size, '\0');
  in.take(stored_token.data(), token_size);
  if (stored_token != token) refuse("it indexes other files");
  if (payload_bytes != in.remaining()) refuse("its size is not the one its header gives");
  // Each engine takes at least its parameters and counts.
  if (count > payload_bytes / 48) refuse("it is truncated");
  std::vector<std::unique_ptr<Bm25Engine>> read;
  std::uint64_t payload_left = payload_bytes;
  Checksum checksum;
  try {
    for (std::uint64_t i = 0; i < count; ++i) {
      read.push_back(engine(in, payload_left, checksum));
    }
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kOs, "not enough memory to read the engines");
  } catch (const std::length_error&) {
    throw Error(ErrorKind::kOs, "not enough memory to read the engines");
  }
  if (payload_left != 0) refuse("it has bytes after its last engine");
  if (checksum.value() != checksum_stored) refuse("its checksum does not match: it is damaged");
  return read;
}

}  // namespace vantrel
