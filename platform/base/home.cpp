#include "platform/base/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/base/home_path.h"

namespace platform {

namespace {
// Sets an existing folder of this user to mode 0700 when it has another; anything else is left alone.
void keepPrivate(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != 0700) (void)::chmod(folder.c_str(), 0700);
}
}  // namespace

Result<void> makeFolders(const std::string& folder, unsigned mode) {
  if (folder.empty()) return Error(errc::kBadParameter, "cannot create an empty folder name");
  // Most calls name a folder that is there already (the home, asked for on every call of a stand-in): one stat
  // answers them without a failing mkdir per level.
  if (struct stat existing{}; ::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return success();
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    partial = folder.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) == 0) {
      // The umask only takes bits away from mkdir's mode: a folder made here gets exactly the mode asked for.
      (void)::chmod(partial.c_str(), mode);
    } else if (errno != EEXIST) {
      return Error::fromErrno(errno, "cannot create folder '" + partial + "'");
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error(errc::kPathNotFound, "cannot create folder '" + folder + "': a file of that name is in the way");
  }
  return success();
}

Home Home::current() {
  std::string path = currentHomePath();
  // The home holds the registry with the account's password: it is the user's alone, however it was made. It
  // is asked for on most calls into the platform: a home that is there already takes one stat.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    (void)makeFolders(path);
    keepPrivate(path);
  } else if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) {
    (void)::chmod(path.c_str(), 0700);
  }
  return Home(std::move(path));
}

std::string currentHomePath() {
  std::string path;
  if (const char* h = std::getenv("NIMBO_HOME"); h && *h) {
    path = h;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    path = x;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/nimbo";
  } else {
    const char* home = std::getenv("HOME");
    path = std::string(home && *home ? home : "/tmp") + "/.local/share/nimbo";
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Home::file(std::string_view relative) const {
  std::string out = path_;
  out += '/';
  out += relative;
  return out;
}

Result<std::string> Home::sub(std::string_view relative) const {
  std::string folder = file(relative);
  // Folders of the home made by other means (a tool, an older build) are narrowed too, on the way down. Most
  // calls find every level there already: one stat each then both finds it and tells its mode.
  for (size_t pos = path_.size(); pos != std::string::npos;) {
    pos = folder.find('/', pos + 1);
    const std::string level = folder.substr(0, pos);
    struct stat st {};
    if (::stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // This level and those below it are made now; one that another process made meanwhile is narrowed.
      RETURN_IF_ERROR(makeFolders(folder));
      for (size_t rest = level.size();;) {
        keepPrivate(folder.substr(0, rest));
        if (rest >= folder.size()) break;
        rest = std::min(folder.find('/', rest + 1), folder.size());
      }
      return folder;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) (void)::chmod(level.c_str(), 0700);
  }
  return folder;
}


}  // namespace platform
