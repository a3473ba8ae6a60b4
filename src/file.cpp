/*
 * Opens the data file, returning failures as Error values that carry the OS error number.
 */
#include "file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace lorvane {
namespace {

Error os_error(int number) {
  Error error;
  error.kind = ErrorKind::os;
  error.os_errno = number;
  return error;
}

}  // namespace

Error open_file(const std::string& path, File& file, std::uint64_t& size) {
  // c_str() would end the name at the NUL and open another file.
  if (path.find('\0') != std::string::npos) return Error{ErrorKind::nul_in_path};
  // Cleared so that an fopen failure that sets no errno reports ENOENT.
  errno = 0;
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) return os_error(errno ? errno : ENOENT);
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  // Pipes and devices report size 0, meaning unknown.
  size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  return {};
}

}  // namespace lorvane
