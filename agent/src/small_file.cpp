/*
 * Opens without following a final symbolic link, then checks type and size with fstat on that same
 * descriptor before reading.
 */
#include "small_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

std::optional<std::string> read_small_regular(const std::string& path, size_t max) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > max) {
    close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The cap is checked again while reading, in case the file grew after fstat; a read error or
    // overflow gives nullopt.
    if (n <= 0 || data.size() + static_cast<size_t>(n) > max) {
      close(fd);
      if (n == 0) return data;
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace agent
