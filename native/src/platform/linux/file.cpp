/*
 * Reads whole files, replaces them in one step, swaps paths, and keeps a file open behind a
 * move-only handle. Both the atomic replacement and OwnerFile::Write send their bytes through
 * WriteAll, which turns short writes into whole ones. Failures come back as an Error built from
 * errno, copied before any clean-up call can change it. An OwnerFile owns its descriptor, and -1
 * marks it as closed or moved from.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <utility>

namespace kelvoran::platform {
namespace fs = std::filesystem;

Result<std::string> ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path.string() + ": ", errno);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error::FromErrno("read " + path.string() + ": ", err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// write may take only part of the data, so this loops until nothing is left. `err` is set only
// when it returns false; a write of zero bytes sets no errno and is reported as EIO.
bool WriteAll(int fd, const char* p, std::size_t left, int& err) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The temporary file lies beside the target because rename works only within one filesystem.
// Syncing before the rename keeps the name from pointing at data not yet on disk. The new file has
// mode 0600, whatever the old one had.
Status WriteFileAtomically(const fs::path& path, std::string_view data) {
  std::string tmp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return Error::FromErrno("open " + tmp + ": ", errno);
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::FromErrno(std::string(what) + " " + tmp + ": ", err);
  };
  int err = 0;
  if (!WriteAll(fd, data.data(), data.size(), err)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The descriptor is gone even when close fails, so `fail`, which would close it again, must not
  // be used from here on.
  if (::close(fd) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("close " + tmp + ": ", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("rename " + tmp + ": ", err);
  }
  return {};
}

Status MakePrivateDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  // create_directories leaves an existing directory's mode alone, so it is set here. Parents
  // created on the way keep their default mode.
  if (::chmod(dir.c_str(), 0700) != 0) return Error::FromErrno("chmod " + dir.string() + ": ", errno);
  return {};
}

// Both paths must exist and lie on the same filesystem.
Status ExchangePaths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return Error::FromErrno("exchange " + a.string() + " and " + b.string() + ": ", errno);
  }
  return {};
}

Result<OwnerFile> OwnerFile::Open(const fs::path& path, Mode mode) {
  int flags = O_CLOEXEC | O_CREAT;
  switch (mode) {
    case Mode::kAppend: flags |= O_WRONLY | O_APPEND; break;
    case Mode::kAppendToEmpty: flags |= O_WRONLY | O_APPEND | O_TRUNC; break;
    case Mode::kRewrite: flags |= O_RDWR | O_TRUNC; break;
    case Mode::kCreateNew: flags |= O_WRONLY | O_EXCL | O_NOFOLLOW; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + path.string() + ": ", errno);
  ::fchmod(fd, 0600);  // a file that was there before may have been readable by others
  // The size found at opening: 120 for a 120-byte file under kAppend, 0 after truncation or when
  // the file cannot seek.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return OwnerFile(fd, path, end > 0 ? static_cast<std::uint64_t>(end) : 0);
}

OwnerFile::OwnerFile(int handle, fs::path path, std::uint64_t size)
    : handle_(handle), path_(std::move(path)), size_at_open_(size) {}

OwnerFile::OwnerFile(OwnerFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), size_at_open_(other.size_at_open_) {}

OwnerFile& OwnerFile::operator=(OwnerFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    size_at_open_ = other.size_at_open_;
  }
  return *this;
}

OwnerFile::~OwnerFile() { (void)Close(); }

Status OwnerFile::Write(const void* data, std::size_t n) {
  if (handle_ < 0) return Error("write " + path_.string() + ": the file is closed");
  int err = 0;
  if (!WriteAll(handle_, static_cast<const char*>(data), n, err)) return Error::FromErrno("write " + path_.string() + ": ", err);
  return {};
}

// pwrite neither uses nor moves the file position. On Linux it ignores the offset under O_APPEND,
// so this needs kRewrite or kCreateNew.
Status OwnerFile::WriteAt(std::uint64_t offset, const void* data, std::size_t n) {
  if (handle_ < 0) return Error("write " + path_.string() + ": the file is closed");
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(handle_, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Error::FromErrno("write " + path_.string() + ": ", w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

Status OwnerFile::Close() {
  if (handle_ < 0) return {};
  // Cleared before closing, so that a later Close or the destructor cannot close a reused
  // descriptor number.
  const int fd = std::exchange(handle_, -1);
  if (::close(fd) != 0) return Error::FromErrno("close " + path_.string() + ": ", errno);
  return {};
}

}  // namespace kelvoran::platform
