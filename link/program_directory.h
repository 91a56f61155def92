#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace kv318 {

// The text before the last '/' of a file name, without it. Empty when the name has no '/' after
// its first character ("/KV318_BOOT" and "KV318_BOOT" both give "").
std::string DirectoryOf(std::string_view file_name);

// The directory that holds the running executable, without a trailing '/'.
std::string ProgramDirectory();

// The path of a file named on the command line relative to the program's directory: the
// directory, '/', and the name. A name that is already absolute is used as it stands. Names in
// the lossless text form of link/file_name.h.
QString PathInProgramDirectory(const QString& name);

}  // namespace kv318
