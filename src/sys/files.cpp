#include "sys/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>

#include "sys/fd.hpp"

namespace quarn::sys {

Status rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(error_text(errno));
  }
  return {};
}

void remove_quarantine(const std::filesystem::path& path) {
  (void)::lremovexattr(path.c_str(), QUARANTINE_ATTRIBUTE);
}

bool read_only_volume(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  return (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace quarn::sys
