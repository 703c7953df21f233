// Line-range extraction (see line_range.h): the name is checked and resolved inside the
// repository, the file is streamed once through a UTF-8 check and a collector of the asked lines.
#include "util/line_range.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "util/common.h"

namespace vantrel {
namespace {

constexpr std::size_t kReadBufferSize = 8192;

// The error text of a failed system call: the system's message, then " (os error N)".
std::string os_error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error) + ")";
}

constexpr char kNulInPath[] = "file name contained an unexpected NUL byte";
constexpr char kInvalidUtf8[] = "stream did not contain valid UTF-8";

// The canonical absolute form of `path` (every link, `.` and `..` resolved), or the error text.
struct Canonical {
  std::string path;
  std::string error;  // empty on success
};

Canonical canonicalize(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return {{}, kNulInPath};
  const std::string owned(path);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(owned.c_str(), nullptr), &::free);
  if (!resolved) return {{}, os_error_text(errno)};
  return {resolved.get(), {}};
}

// Whether `path` is `root` or lies below it, comparing whole components (so /r/ab does not
// contain /r/abc). Both are canonical, so neither ends in a separator except the root "/".
bool is_within(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size() || root.back() == '/') return true;
  return path[root.size()] == '/';
}

// True when a `..` component appears anywhere in the name. Empty components (repeated
// separators) and `.` are skipped; `...` and `a..b` are ordinary names.
bool has_parent_component(std::string_view name) {
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// Owns a file descriptor and closes it on every path out of the scope (moving hands it on).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Checks UTF-8 across buffer boundaries (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). Hand-written because the check must carry its state from one 8 KiB read to the
// next; a file is valid as a whole exactly when each of its lines is, since a line feed can never
// sit inside a multi-byte sequence.
class Utf8Checker {
 public:
  // Feeds the next bytes; returns false once the stream so far cannot be UTF-8.
  bool feed(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
      if (pending_ == 0) {
        // ASCII runs, the common case in source files, eight bytes at a time.
        while (i + 8 <= n) {
          std::uint64_t chunk;
          std::memcpy(&chunk, p + i, sizeof chunk);
          if ((chunk & 0x8080808080808080ull) != 0) break;
          i += 8;
        }
        if (i == n) break;
        const unsigned char b = p[i++];
        if (b < 0x80) continue;
        low_ = 0x80;
        high_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
          pending_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
          pending_ = 2;
          if (b == 0xE0) low_ = 0xA0;   // overlong below U+0800
          if (b == 0xED) high_ = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (b >= 0xF0 && b <= 0xF4) {
          pending_ = 3;
          if (b == 0xF0) low_ = 0x90;   // overlong below U+10000
          if (b == 0xF4) high_ = 0x8F;  // above U+10FFFF
        } else {
          return false;
        }
      } else {
        const unsigned char b = p[i++];
        if (b < low_ || b > high_) return false;
        low_ = 0x80;
        high_ = 0xBF;
        --pending_;
      }
    }
    return true;
  }
  // Whether the stream may end here (no sequence left incomplete).
  bool complete() const noexcept { return pending_ == 0; }

 private:
  int pending_ = 0;  // continuation bytes still expected
  unsigned char low_ = 0x80, high_ = 0xBF;
};

// Byte length of the first `chars` code points of the valid UTF-8 `text` (all of it if shorter).
std::size_t prefix_bytes(std::string_view text, std::uint64_t chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {  // a lead byte starts a character
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

// Collects the requested lines while the file streams past, one piece of a line at a time.
class LineCollector {
 public:
  LineCollector(std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> limit,
                LineRange& out)
      : first_(first), last_(last), limit_(limit), out_(out) {
    out_.extracted_line_end = first - 1;
  }

  // The next bytes of the current line; `ends_line` when they finish it with its line feed.
  void piece(std::string_view bytes, bool ends_line) {
    if (!in_line_) begin_line();
    switch (mode_) {
      case Mode::kSkip:
        break;
      case Mode::kWhole:
        out_.code.append(bytes);
        if (limit_ && out_.code.size() > *limit_) overflow();
        break;
      case Mode::kPrefix:
        take_prefix(bytes);
        break;
    }
    if (ends_line) end_line();
  }

  // The file has ended; a last line without a line feed is complete now.
  void finish() {
    if (in_line_) end_line();
  }

  std::uint64_t lines() const noexcept { return lines_; }

 private:
  enum class Mode { kSkip, kWhole, kPrefix };

  void begin_line() {
    in_line_ = true;
    const std::uint64_t number = lines_ + 1;
    mode_ = collecting_ && number >= first_ && number <= last_ ? Mode::kWhole : Mode::kSkip;
    line_begin_ = out_.code.size();
  }

  // Appending the line would pass the limit: stop collecting. If earlier lines were taken, this
  // one is dropped whole; if it is the first, its first `limit` characters are kept instead, so
  // a single long line still shows something.
  void overflow() {
    out_.truncated = true;
    collecting_ = false;
    if (line_begin_ > 0) {
      out_.code.resize(line_begin_);
      mode_ = Mode::kSkip;
      return;
    }
    std::string held;
    held.swap(out_.code);
    mode_ = Mode::kPrefix;
    out_.extracted_line_end = lines_ + 1;
    take_prefix(held);
  }

  // Appends from `bytes` until the text holds `limit` characters.
  void take_prefix(std::string_view bytes) {
    const std::uint64_t have = prefix_chars_;
    const std::size_t take = prefix_bytes(bytes, *limit_ - have);
    out_.code.append(bytes.substr(0, take));
    for (std::size_t i = 0; i < take; ++i) {
      prefix_chars_ += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80 ? 1u : 0u;
    }
    if (prefix_chars_ == *limit_ && take < bytes.size()) mode_ = Mode::kSkip;
  }

  void end_line() {
    ++lines_;
    if (mode_ == Mode::kWhole) out_.extracted_line_end = lines_;
    in_line_ = false;
    mode_ = Mode::kSkip;
  }

  const std::uint64_t first_, last_;
  const std::optional<std::uint64_t> limit_;
  LineRange& out_;
  std::uint64_t lines_ = 0;  // lines completed so far
  bool in_line_ = false;     // some bytes of line lines_ + 1 have been seen
  bool collecting_ = true;
  Mode mode_ = Mode::kSkip;
  std::size_t line_begin_ = 0;      // size of the text when the current line began
  std::uint64_t prefix_chars_ = 0;  // characters kept in kPrefix mode
};

[[noreturn]] void fail_read(const std::string& text) {
  throw Error(ErrorKind::kOs, "read failed: " + text);
}

// Refuses, before the file system is asked anything, what no file can satisfy and names that
// could leave the repository.
void check_request(std::string_view filename, std::uint64_t line_start, std::uint64_t line_end) {
  if (line_start == 0) throw Error(ErrorKind::kValue, "line_start must be >= 1");
  if (line_end < line_start) throw Error(ErrorKind::kValue, "line_end must be >= line_start");
  if (!filename.empty() && filename.front() == '/') {
    throw Error(ErrorKind::kValue, "absolute paths are not allowed");
  }
  if (has_parent_component(filename)) {
    throw Error(ErrorKind::kValue, "path traversal is not allowed");
  }
}

Error cannot_read(std::string_view filename, const std::string& text) {
  return Error(ErrorKind::kFileNotFound,
               "cannot read file: " + std::string(filename) + " (" + text + ")");
}

// The canonical path of `filename` below the canonical `repo_path`; refuses a file that
// resolves outside it.
std::string resolve_in_repo(std::string_view repo_path, std::string_view filename) {
  const Canonical root = canonicalize(repo_path);
  if (!root.error.empty()) throw Error(ErrorKind::kValue, "invalid repo_path: " + root.error);
  std::string joined = root.path;
  if (joined.back() != '/') joined += '/';
  joined.append(filename);
  Canonical file = canonicalize(joined);
  if (!file.error.empty()) throw cannot_read(filename, file.error);
  if (!is_within(file.path, root.path)) throw Error(ErrorKind::kValue, "file escapes repo root");
  return std::move(file.path);
}

void refuse_unless_regular(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) fail_read(os_error_text(EISDIR));  // what reading it would say
  if (!S_ISREG(info.st_mode)) fail_read("not a regular file");
}

// Opens `path` for reading. Only regular files are read. A FIFO would block the open until a
// writer came and then every read until it wrote, and opening a device can act on the device;
// so the kind is checked before opening, and again on the open file in case the path changed in
// between. O_NONBLOCK keeps even that second case from waiting. O_NOFOLLOW: the canonical path
// ends in no link, so one appearing there since is refused rather than followed.
FileDescriptor open_regular_file(const std::string& path, std::string_view filename) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) throw cannot_read(filename, os_error_text(errno));
  refuse_unless_regular(info);
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw cannot_read(filename, os_error_text(errno));
  if (::fstat(fd.get(), &info) != 0) fail_read(os_error_text(errno));
  refuse_unless_regular(info);
  return fd;
}

// Reads the whole file in kReadBufferSize pieces, checking UTF-8 and handing `lines` every
// piece of a line.
void stream_lines(const FileDescriptor& fd, LineCollector& lines) {
  Utf8Checker utf8;
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.get(), kReadBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_read(os_error_text(errno));
    }
    if (got == 0) break;
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
    if (!utf8.feed(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size())) {
      fail_read(kInvalidUtf8);
    }
    std::size_t begin = 0;
    while (begin < chunk.size()) {
      const std::size_t newline = chunk.find('\n', begin);
      if (newline == std::string_view::npos) {
        lines.piece(chunk.substr(begin), false);
        break;
      }
      lines.piece(chunk.substr(begin, newline + 1 - begin), true);
      begin = newline + 1;
    }
  }
  if (!utf8.complete()) fail_read(kInvalidUtf8);
  lines.finish();
}

}  // namespace

LineRange extract_code_by_line_range(std::string_view repo_path, std::string_view filename,
                                     std::uint64_t line_start, std::uint64_t line_end,
                                     std::optional<std::uint64_t> max_code_chars) {
  check_request(filename, line_start, line_end);
  const std::string path = resolve_in_repo(repo_path, filename);
  const FileDescriptor fd = open_regular_file(path, filename);

  LineRange result;
  result.extracted_line_start = line_start;
  LineCollector lines(line_start, line_end, max_code_chars, result);
  stream_lines(fd, lines);

  const std::uint64_t count = lines.lines();
  const std::uint64_t last_possible = std::max<std::uint64_t>(count, 1);
  if (line_start > last_possible) {
    throw Error(ErrorKind::kValue,
                "line_start beyond end of file (" + std::to_string(count) + " lines)");
  }
  result.file_line_count = count;
  if (last_possible < line_end) result.truncated = true;
  return result;
}

}  // namespace vantrel
