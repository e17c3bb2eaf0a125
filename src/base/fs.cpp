// Directory creation: mkdir -p with the parents of new directories synced.
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace base {

namespace {

// The part before the last slash: "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& d) {
  auto slash = d.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : d.substr(0, slash));
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The cast matters: tolower is undefined for a negative char.
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  std::vector<std::string> created;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so "/a/b" yields "/a", then "/a/b"; npos
    // selects the whole path and ends the loop.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    struct stat sb;
    if (::stat(part.c_str(), &sb) == 0) {
      if (!S_ISDIR(sb.st_mode)) return Fail("mkdir " + part + ": not a directory");
      continue;
    }
    if (::mkdir(part.c_str(), mode) != 0) {
      // Saved because the stat below may overwrite errno.
      int err = errno;
      // Someone else may have created it since the first stat.
      if (err == EEXIST && ::stat(part.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
      return Fail("mkdir " + part + ": " + ErrnoText(err));
    }
    created.push_back(part);
  }
  for (const auto& d : created) SyncDir(parentOf(d));
  return Ok();
}

void SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything but a directory.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace base
