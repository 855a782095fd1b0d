#include "vyr/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vyr/base/bytes.h"

namespace vyr::fs {

IoResult<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

IoResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text && !is_valid_utf8(*text))
    return std::unexpected(IoError::of(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

IoResult<std::size_t> os_write(int fd, ByteView chunk) {
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

IoStatus write_file(const std::filesystem::path& path, ByteView bytes, const WriteStep& write) {
  // Whatever is at the path goes first, a link as the link itself, and the
  // file is then created exclusively: a link planted there, or one planted
  // in between, makes the open fail instead of redirecting the bytes.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::last_os_error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // A partial file (a full disk) would keep its space taken: it goes too.
  auto fail = [&](IoError e) -> IoStatus {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = write(fd, bytes.subspan(done));
    if (!n || *n == 0) {
      ::close(fd);
      return fail(n ? IoError::other("failed to write whole buffer") : std::move(n.error()));
    }
    done += *n;
  }
  if (::close(fd) != 0) return fail(IoError::last_os_error());
  return {};
}

IoStatus create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  return {};
}

}  // namespace vyr::fs
