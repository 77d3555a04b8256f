/*
 * Makes a file with mkostemp from a pattern under TMPDIR or /tmp and unlinks its name at once.
 * From then on its bytes are reached only through the descriptor, with positioned writes and
 * reads. Append writes at the logical end kept in size_, and ReadAll reads size_ bytes back from
 * offset 0. Neither call moves the file position, so the two may interleave in any order.
 */
#include "common/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelk::common {
namespace {

// errno is read when this runs, so it must be called before anything else can change errno.
Error errnoError(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace

Result<std::unique_ptr<TempFile>> TempFile::Create() {
  // mkostemp rewrites the six trailing X's in place, so the string's buffer must be writable, and
  // it holds the real name afterwards.
  std::string path = tempDir() + "/pelk-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("create temporary file"));
  ::unlink(path.c_str());
  return std::unique_ptr<TempFile>(new TempFile(fd));
}

TempFile::~TempFile() { ::close(fd_); }

Status TempFile::Append(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // pwrite may write less than asked. The loop resumes at size_ + done, and EINTR retries the
    // same slice.
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write temporary file"));
    }
    done += static_cast<size_t>(n);
  }
  // size_ grows only once every byte is written. After a failure, the bytes already written lie
  // past size_, and the next Append overwrites them.
  size_ += done;
  return Ok();
}

Result<std::string> TempFile::ReadAll() const {
  std::string out(size_, '\0');
  size_t done = 0;
  while (done < size_) {
    ssize_t n = ::pread(fd_, out.data() + done, size_ - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("read temporary file"));
    }
    // A zero-byte read before size_ bytes means the file is shorter than recorded.
    if (n == 0) return Fail("read temporary file: unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace pelk::common
