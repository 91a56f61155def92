/*
 * Both checks look at the name itself with lstat, which does not follow a link in the last part of
 * the path, and set `why` only when they refuse.
 */
#include "cli/safe_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv318::cli {

bool FolderIsSafe(const std::string& folder, std::string& why) {
  struct stat there {};
  if (::lstat(folder.c_str(), &there) != 0) {
    why = folder + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(there.st_mode)) {
    why = folder + ": a symbolic link: not used as a folder";
  } else if (!S_ISDIR(there.st_mode)) {
    why = folder + ": not a folder";
  } else if (there.st_uid != ::geteuid() && there.st_uid != 0) {
    why = folder + ": owned by another user (uid " + std::to_string(there.st_uid) + "): not used";
  } else if ((there.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (there.st_mode & S_ISVTX) == 0) {
    // Mode 0775 is refused here; 1777, as /tmp commonly has, passes for its sticky bit.
    why = folder + ": writable by other users without the sticky bit: not used (chmod go-w)";
  } else {
    return true;
  }
  return false;
}

bool NotALink(const std::string& file, std::string& why) {
  struct stat there {};
  // A name with nothing at it fails lstat and passes: a file still to be created is no link.
  if (::lstat(file.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
    why = file + ": a symbolic link: not opened through it";
    return false;
  }
  return true;
}

}  // namespace kv318::cli
