#pragma once

#include <string>

namespace kv318::cli {

// Whether files of this user's may be kept in `folder`, as ssh asks of the folders of its keys:
// it must be a folder (not a link to one), owned by this user or root, and writable by no one
// else unless the sticky bit keeps them from renaming or deleting what is in it. Another user
// who could write there could plant a link at a file's name (the history store's, its journal's,
// a unit's log), or swap the folder for one of their own. False with `why` set, naming the folder.
[[nodiscard]] bool FolderIsSafe(const std::string& folder, std::string& why);

// Whether `file` may be opened: when something is at its name, it is not a symbolic link. False
// with `why` set, naming the file.
[[nodiscard]] bool NotALink(const std::string& file, std::string& why);

}  // namespace kv318::cli
