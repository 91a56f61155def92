/*
 * Locates files beside the running executable: the kernel's /proc/self/exe link gives its path,
 * DirectoryOf cuts off the last component, and a relative name is appended to what remains.
 */
#include "link/program_directory.h"

#include <unistd.h>

#include <array>

#include "link/file_name.h"

namespace kv318 {

std::string DirectoryOf(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(file_name.substr(0, slash));
}

std::string ProgramDirectory() {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink writes no terminating zero, so the returned length alone bounds the path.
  if (length <= 0) return {};
  return DirectoryOf(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

QString PathInProgramDirectory(const QString& name) {
  if (name.startsWith(u'/')) return name;
  return FileNameFromBytes(ProgramDirectory()) + u'/' + name;
}

}  // namespace kv318
