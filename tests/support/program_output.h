// What the tests of real programs read back from what those programs left: a file whole, the JSON
// events among the lines of standard output, and how often a text occurs in either.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv318::testing {

// The whole of a file, as bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The JSON lines of `lines` whose "event" is `event`, as objects.
inline std::vector<QJsonObject> Events(const std::vector<std::string>& lines,
                                       const QString& event) {
  std::vector<QJsonObject> events;
  for (const std::string& line : lines) {
    if (line.empty() || line.front() != '{') continue;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (object.value("event").toString() == event) events.push_back(object);
  }
  return events;
}

// How many times `part` starts in `text`, overlapping ones included.
inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kv318::testing
