#include "io/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace lorvane::io {
namespace {

// Symbolic links followed, at most, as the system does.
constexpr int max_links = 40;

// `path` cut at its last '/': the folder ("." if none) and the name.
void split_path(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t cut = path.rfind('/');
  folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  name = cut == std::string::npos ? path : path.substr(cut + 1);
}

// The real path of a folder (its links resolved); 0 or the errno.
int real_folder(const std::string& folder, std::string& out) {
  const std::unique_ptr<char, decltype(&std::free)> real{::realpath(folder.c_str(), nullptr), &std::free};
  if (!real) return errno;
  out = real.get();
  return 0;
}

// Six letters or digits, different at each call.
std::string random_suffix() {
  static std::uint64_t state =
      static_cast<std::uint64_t>(::getpid()) << 32 ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // SplitMix64.
  std::uint64_t z = state += 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i, z /= 62) suffix.push_back(letters[z % 62]);
  return suffix;
}

// What a name given to a run stands for in the collision check.
struct Identity {
  bool known = false;     // false: not compared ('-', a device, a pipe, an unknown place)
  bool existing = false;  // an existing regular file: dev and ino; else a new file: path
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;

  bool same_as(const Identity& other) const {
    if (!known || !other.known || existing != other.existing) return false;
    return existing ? dev == other.dev && ino == other.ino : path == other.path;
  }
};

Identity identify(const std::string& path) {
  Identity id;
  if (path.empty() || path == "-") return id;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode))
      id = {.known = true, .existing = true, .dev = status.st_dev, .ino = status.st_ino, .path = {}};
    return id;
  }
  Destination where;
  if (errno != ENOENT || find_destination(path, where) != 0) return id;
  if (where.kind == Destination::Kind::replace && !where.exists) id = {.known = true, .path = where.path};
  return id;
}

}  // namespace

int find_destination(const std::string& path, Destination& out) {
  out = Destination{};
  if (path == "-") return 0;
  out.kind = Destination::Kind::direct;
  out.path = path;
  if (path.ends_with('/')) return 0;  // a folder's name: open() says what it is
  std::string current = path, folder, name, real;
  for (int link = 0; link <= max_links; ++link) {
    split_path(current, folder, name);
    if (const int error = real_folder(folder, real)) return error;
    // A name of an open descriptor: the shell's redirection it stands for.
    if (real.starts_with("/proc/") || real == "/dev/fd") {
      out.append = true;
      return 0;
    }
    const std::string full = (real == "/" ? "" : real) + "/" + name;
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) {
      if (errno != ENOENT) return errno;
      out.kind = Destination::Kind::replace;
      out.path = full;
      return 0;
    }
    if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = ::readlink(full.c_str(), target, sizeof target);
      if (length < 0) return errno;
      if (static_cast<std::size_t>(length) == sizeof target) return ENAMETOOLONG;
      const std::string_view link_text{target, static_cast<std::size_t>(length)};
      current = link_text.starts_with('/') ? std::string(link_text) : real + "/" + std::string(link_text);
      continue;
    }
    if (!S_ISREG(status.st_mode)) return 0;  // direct, by the name given
    // A file that the user may not write is not replaced either.
    if (::faccessat(AT_FDCWD, full.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    out.kind = Destination::Kind::replace;
    out.path = full;
    out.exists = true;
    return 0;
  }
  return ELOOP;
}

int PendingFile::create(const Destination& target) {
  std::string folder, name;
  split_path(target.path, folder, name);
  struct stat existing {};
  if (target.exists && ::stat(target.path.c_str(), &existing) != 0) return -1;
  // A name near the system's limit leaves no room for the prefix and suffix.
  const std::string stem = name.size() > 200 ? std::string("lorvane") : name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = (folder == "/" ? "" : folder) + "/." + stem + "." + random_suffix();
    // Created and reported, or neither.
    if (hooks_.hold) hooks_.hold(true);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int open_error = errno;
    slot_ = fd >= 0 && hooks_.created ? hooks_.created(temp) : 0;
    if (fd >= 0 && slot_ < 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    if (hooks_.hold) hooks_.hold(false);
    if (fd < 0) {
      if (open_error == EEXIST) continue;
      errno = open_error;
      return -1;
    }
    if (slot_ < 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target_ = target.path;
    temp_ = std::move(temp);
    if (target.exists) {
      mode_t mode = existing.st_mode & 07777;
      // The owner too, where this process may set it (as root); if not, no set-id bits.
      if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
          ::fchown(fd, existing.st_uid, existing.st_gid) != 0)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      ::fchmod(fd, mode);
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int PendingFile::commit() noexcept {
  if (temp_.empty()) return 0;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
  if (hooks_.removed) hooks_.removed(slot_);
  temp_.clear();
  return 0;
}

bool PendingFile::discard() noexcept {
  if (temp_.empty()) return false;
  ::unlink(temp_.c_str());
  if (hooks_.removed) hooks_.removed(slot_);
  temp_.clear();
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> same_file(std::span<const std::string> paths,
                                                             bool (*compared)(std::size_t, std::size_t)) {
  std::vector<Identity> ids;
  for (const std::string& path : paths) ids.push_back(identify(path));
  for (std::size_t a = 0; a < ids.size(); ++a)
    for (std::size_t b = a + 1; b < ids.size(); ++b)
      if ((!compared || compared(a, b)) && ids[a].same_as(ids[b])) return std::pair{a, b};
  return std::nullopt;
}

}  // namespace lorvane::io
