/*
 * Turns the records of finished units into a report, a metrics file and per-unit logs, and puts
 * them on disk. Reports and metrics are rendered as text and go through SaveOutputFileWith, which
 * fills a temporary file and renames it over the target; logs are appended in place. ReportText
 * renders a whole report at once, while ReportSpool stores entries as units end and hands out
 * savers that each hold the totals and length of their moment. Both use the same head, entry and
 * tail functions, so the same records give the same text either way. LineMetrics keeps running
 * tallies and renders them on request.
 */
#include "cli/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamWriter>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "link/file_name.h"

namespace kv318::cli {

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

// For the JSON report: a value the unit did not give is left out rather than written as null, so a
// unit that was never identified becomes an empty object.
QJsonObject Firmware(const UnitInfo& unit) {
  QJsonObject object;
  if (unit.firmware) object.insert("firmware", Name(*unit.firmware));
  if (unit.version) object.insert("version", *unit.version);
  return object;
}

// For one CSV column: `version` picks the version instead of the name. Without a firmware name
// both columns are empty, even if a version is set.
std::string Firmware(const UnitInfo& unit, bool version) {
  if (!unit.firmware) return {};
  if (!version) return Name(*unit.firmware);
  return unit.version ? std::to_string(*unit.version) : std::string();
}

// A CSV field: quoted when it holds a separator, a quote or a line end; quotes doubled.
std::string Csv(const std::string& field) {
  // A plain field is returned as it is. One such as a"b,c comes out as "a""b,c", so that its comma
  // does not start a new column.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Milliseconds as seconds with three decimals: 1500 becomes "1.500".
std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ms) / 1000.0);
  return text;
}

// Reads errno as it stands, so it must be called right after the failing call, before another one
// can change it.
std::string Errno(const QByteArray& path) {
  return path.toStdString() + ": " + std::strerror(errno);
}

// Writes all of `text` to `fd`; false on an error.
bool WriteAll(int fd, const char* text, std::size_t size) {
  // write() may take only part of the data, so the loop goes on from `done` until everything is
  // out. With a size of 0 nothing is written and the result is true.
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too: retrying it could loop without end.
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

// Written for others to read (reports, metrics), in a folder others may write to: never through a
// link planted at the name (the new file replaces the name's entry by rename, which follows no
// link; a link found there is refused, so that nobody believes it was written through), and with
// the caller's umask, never a mode inherited from a file another user left there.
bool SaveOutputFileWith(const QString& path, const std::function<bool(int fd)>& write,
                        std::string& error) {
  // Messages name this path, the one the user gave, and not the temporary file's.
  const QByteArray name = FileNameBytes(path);
  struct stat there {};
  // lstat looks at the entry itself, where stat would follow a link. When it fails, mostly because
  // nothing is there yet, the save goes on and a real problem with the folder shows at mkostemp.
  if (::lstat(name.constData(), &there) == 0 && S_ISLNK(there.st_mode)) {
    error = name.toStdString() + ": a symbolic link: not written through it";
    return false;
  }
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // mkostemp writes the chosen name back into this array, which rename and unlink use below.
  QByteArray temporary = name + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Errno(name);
    return false;
  }
  // mkostemp makes the file 0600; a report is for others as a new file with this umask would be.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this gives 0666 & ~022 = 0644. From here on each step runs only if the
  // ones before it succeeded.
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  // The callback should leave errno at the reason when it returns false, since the message below
  // is made from it. It must not close `fd`, which is still synced and closed here.
  ok = ok && write(fd);
  // The content is synced before the rename, so that a crash cannot leave the report's name on a
  // file whose data never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) error = Errno(name);
  // close comes first in the expression so that the descriptor is released even after an earlier
  // failure. Its own failure counts as well, as some file systems report a write error only here.
  ok = (::close(fd) == 0) && ok;
  // The switch is atomic: a reader opens either the old file or the complete new one. On a failure
  // before this point the old file is untouched.
  if (ok && ::rename(temporary.constData(), name.constData()) != 0) {
    error = Errno(name);
    ok = false;
  }
  if (!ok) {
    // A failed close is the one step above that sets no message of its own.
    if (error.empty()) error = Errno(name);
    ::unlink(temporary.constData());
  }
  return ok;
}

bool SaveOutputFile(const QString& path, const std::string& text, std::string& error) {
  return SaveOutputFileWith(
      path, [&text](int fd) { return WriteAll(fd, text.data(), text.size()); }, error);
}

std::optional<FileDigest> DigestFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // addData reads the file through to its end piece by piece, so a large file is not held in
  // memory, and returns false on a read error.
  if (!hash.addData(&file)) return std::nullopt;
  return FileDigest{hash.result().toHex().toStdString(), file.size()};
}

// Upper and lower case are alike: "Shift.JSON" gives kJson.
std::optional<ReportForm> ReportFormOf(const std::string& file_name) {
  const auto ends = [&file_name](const std::string& end) {
    // std::equal below reads end.size() characters backwards from the name's end, so a shorter
    // name has to be turned away first.
    if (file_name.size() < end.size()) return false;
    return std::equal(end.rbegin(), end.rend(), file_name.rbegin(), [](char a, char b) {
      // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
      // hence the casts.
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  if (ends(".json")) return ReportForm::kJson;
  if (ends(".csv")) return ReportForm::kCsv;
  if (ends(".xml")) return ReportForm::kJunit;
  return std::nullopt;
}

namespace {

// A report is its head (with the totals), one entry per unit, and its tail: the entries are
// rendered once, as each unit ends, and the head and tail as the report is saved.
struct Totals {
  // Counts failed units too; the JSON head gets the passed ones by subtraction.
  std::int64_t units = 0;
  std::int64_t failed = 0;
  // The sum of the units' own times, which is more than the time on the clock when units run side
  // by side.
  std::int64_t ms = 0;
};

// Every line of `text` indented by `spaces`.
std::string Indented(const std::string& text, int spaces) {
  std::string out;
  const std::string pad(std::size_t(spaces), ' ');
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    // The last line may lack a line end: `end` then points at the last character, so that the rest
    // is taken and `from` lands on text.size(). "a\nb" with 2 spaces becomes "  a\n  b": the first
    // turn takes positions 0 to 1, the second position 2.
    if (end == std::string::npos) end = text.size() - 1;
    out += pad + text.substr(from, end - from + 1);
    from = end + 1;
  }
  return out;
}

// A JUnit case's name: a station's unit after its slot, where it has one.
std::string CaseName(Operation operation, const UnitRecord& record) {
  return operation == Operation::kStation && !record.slot.empty() ? record.slot + "/" + record.unit
                                                                  : record.unit;
}

// Used for the suite's name in the head and for the classname of each case, which have to agree.
std::string JunitSuite(Operation operation) { return std::string("kv318ctl.") + Name(operation); }

std::string ReportHead(ReportForm form, Operation operation, const Totals& totals) {
  switch (form) {
    case ReportForm::kJson:
      // Written by hand in the layout of QJsonDocument's indented form, with four spaces a level,
      // so that entries indented by 8 fit inside the array. The array is left open for
      // ReportEntry, and ReportTail closes it.
      return "{\n    \"failed\": " + std::to_string(totals.failed) + ",\n    \"operation\": \"" +
             Name(operation) +
             "\",\n    \"passed\": " + std::to_string(totals.units - totals.failed) +
             ",\n    \"units\": [";
    case ReportForm::kCsv:
      // The columns must stay in the order in which ReportEntry writes its fields: a column added
      // here needs its field there at the same place.
      return "unit,operation,ok,error,ms,file_sha256,file_size,firmware_before,version_before,"
             "firmware_after,version_after,settings_sha256,settings_size,package_version,"
             "package_key_id,payload_sha256,downgraded_from,slot\r\n";
    case ReportForm::kJunit:
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n    <testsuite name=\"" +
             JunitSuite(operation) + "\" tests=\"" + std::to_string(totals.units) +
             "\" failures=\"" + std::to_string(totals.failed) + "\" errors=\"0\" time=\"" +
             Seconds(totals.ms) + "\">\n";
  }
  return {};
}

std::string ReportTail(ReportForm form, const Totals& totals) {
  switch (form) {
    case ReportForm::kJson:
      // A JSON entry ends without a line end, so the tail supplies it. With no units the head's
      // bracket is closed at once, as "units": [].
      return totals.units == 0 ? "]\n}\n" : "\n    ]\n}\n";
    case ReportForm::kCsv:
      return {};
    case ReportForm::kJunit:
      return "    </testsuite>\n</testsuites>\n";
  }
  return {};
}

// One unit's entry; `plug`: the how-manieth entry of this unit's name (JUnit names the second and
// later ones with it), `first`: no entry before it (JSON separates entries with commas).
std::string ReportEntry(ReportForm form, Operation operation, const UnitRecord& record, int plug,
                        bool first) {
  switch (form) {
    case ReportForm::kJson: {
      QJsonObject object{{"unit", Text(record.unit)},
                         {"operation", Name(record.operation)},
                         {"ok", record.ok},
                         {"ms", qint64(record.ms)},
                         {"before", Firmware(record.before)},
                         {"after", Firmware(record.after)}};
      if (!record.ok) object.insert("error", Text(record.error));
      // A size is written only along with its digest, so the -1 that stands for no size does not
      // reach the report.
      if (!record.file_sha256.empty()) {
        object.insert("file_sha256", Text(record.file_sha256));
        object.insert("file_size", qint64(record.file_size));
      }
      if (!record.settings_sha256.empty()) {
        object.insert("settings_sha256", Text(record.settings_sha256));
        object.insert("settings_size", qint64(record.settings_size));
      }
      if (record.update_skipped) object.insert("update_skipped", true);
      if (record.package_version) {
        object.insert("package_version", *record.package_version);
        object.insert("package_key_id", Text(record.package_key_id));
        object.insert("payload_sha256", Text(record.payload_sha256));
      }
      if (record.downgraded_from) object.insert("downgraded_from", *record.downgraded_from);
      if (!record.slot.empty()) object.insert("slot", Text(record.slot));
      // toJson ends its text with a line end. It is taken off because the next entry puts its
      // comma directly behind this one.
      std::string text = QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // The separator goes in front of an entry, not behind it, because an entry being spooled
      // cannot know whether another will follow.
      return (first ? "\n" : ",\n") + Indented(text, 8);
    }
    case ReportForm::kCsv:
      // A value that is absent still gets its empty column, so that later fields keep their
      // positions; a size of -1 counts as absent. The error text is dropped for a unit that
      // passed, whatever the record holds.
      return Csv(record.unit) + "," + Name(record.operation) + "," +
             (record.ok ? "true" : "false") + "," + Csv(record.ok ? "" : record.error) + "," +
             std::to_string(record.ms) + "," + record.file_sha256 + "," +
             (record.file_size >= 0 ? std::to_string(record.file_size) : "") + "," +
             Firmware(record.before, false) + "," + Firmware(record.before, true) + "," +
             Firmware(record.after, false) + "," + Firmware(record.after, true) + "," +
             record.settings_sha256 + "," +
             (record.settings_size >= 0 ? std::to_string(record.settings_size) : "") + "," +
             (record.package_version ? std::to_string(*record.package_version) : "") + "," +
             record.package_key_id + "," + record.payload_sha256 + "," +
             (record.downgraded_from ? std::to_string(*record.downgraded_from) : "") + "," +
             Csv(record.slot) + "\r\n";
    case ReportForm::kJunit: {
      QString xml;
      // Writes a fragment, not a document: the XML declaration and the enclosing elements come
      // from ReportHead and ReportTail. The writer does the escaping of names and error texts.
      QXmlStreamWriter out(&xml);
      out.setAutoFormatting(true);
      const QString suite = Text(JunitSuite(operation));
      // A unit plugged in again is a case of its own: from its second plug on, its name carries
      // the plug's ordinal ("0x00000011 #2"), so that every case has a name of its own. A
      // station's case is named by the slot first ("A1/0x00000011"): what the operator looks for.
      out.writeStartElement("testcase");
      out.writeAttribute("classname", suite);
      const std::string name = CaseName(operation, record);
      out.writeAttribute("name", Text(plug == 1 ? name : name + " #" + std::to_string(plug)));
      out.writeAttribute("time", Text(Seconds(record.ms)));
      if (!record.ok) {
        out.writeStartElement("failure");
        out.writeAttribute("message", Text(record.error));
        out.writeCharacters(Text(record.error));
        out.writeEndElement();
      }
      // Gathers the details that a JUnit case has no attribute for into one line, such as "file
      // sha256 ..., 1024 bytes; settings sha256 ..., 200 bytes".
      std::string files;
      if (!record.file_sha256.empty()) {
        files = "file sha256 " + record.file_sha256 + ", " + std::to_string(record.file_size) +
                " bytes";
      }
      if (!record.settings_sha256.empty()) {
        files += (files.empty() ? "" : "; ") + std::string("settings sha256 ") +
                 record.settings_sha256 + ", " + std::to_string(record.settings_size) + " bytes";
      }
      if (record.update_skipped) files += "; the flash already held the image";
      if (record.package_version) {
        files += "; package version " + std::to_string(*record.package_version) + ", key " +
                 record.package_key_id + ", payload sha256 " + record.payload_sha256;
      }
      if (record.downgraded_from) {
        files += "; downgrade from version " + std::to_string(*record.downgraded_from);
      }
      if (!files.empty()) out.writeTextElement("system-out", Text(files));
      out.writeEndElement();
      // The formatting writer can put a line end before the first element. Taking it off, and
      // making sure of one at the end, lets entries follow each other without blank lines.
      std::string text = xml.toStdString();
      while (!text.empty() && text.front() == '\n') text.erase(0, 1);
      if (!text.empty() && text.back() != '\n') text += '\n';
      return Indented(text, 8);
    }
  }
  return {};
}

}  // namespace

std::string ReportText(ReportForm form, Operation operation,
                       const std::vector<UnitRecord>& records) {
  // The head comes first in the text but holds the totals, so the entries are rendered before it
  // and the parts are joined at the end.
  Totals totals;
  std::map<std::string, int> plugs;
  std::string entries;
  for (const UnitRecord& record : records) {
    // A name's count starts at 0 in the map, so its first record gets plug 1. Two records of
    // 0x00000011 taking 1500 and 500 ms, the second failed, give cases "0x00000011" and
    // "0x00000011 #2" and a head with tests 2, failures 1 and time 2.000.
    entries += ReportEntry(form, operation, record, ++plugs[CaseName(operation, record)],
                           totals.units == 0);
    ++totals.units;
    totals.failed += record.ok ? 0 : 1;
    totals.ms += record.ms;
  }
  return ReportHead(form, operation, totals) + entries + ReportTail(form, totals);
}

bool WriteReport(const QString& path, ReportForm form, Operation operation,
                 const std::vector<UnitRecord>& records, std::string& error) {
  return SaveOutputFile(path, ReportText(form, operation, records), error);
}

// The spool: an unnamed file beside the report, that only this process can reach, appended by
// the thread that adds entries and read, up to the length a save was asked at, by the writer's.
struct ReportSpool::File {
  // -1 until the first Add makes the file. The spool and its savers share this object, and the
  // last of them to go closes the descriptor; the file has no name by then, so its disk space is
  // freed with it.
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Touches no disk: a path that cannot be used shows only at the first Add or at a save.
ReportSpool::ReportSpool(const QString& path, ReportForm form, Operation operation)
    : path_(path), form_(form), operation_(operation), file_(std::make_shared<File>()) {}

ReportSpool::~ReportSpool() = default;

bool ReportSpool::Add(const UnitRecord& record, std::string& error) {
  if (file_->fd < 0) {
    // Made in the report's folder, which takes files: a spool there grows on the report's disk,
    // never in a memory-backed /tmp. Unlinked at once: nothing is left behind.
    QByteArray name = FileNameBytes(path_) + ".spool.XXXXXX";
    // O_APPEND puts each entry at the end of the file, wherever the descriptor's position stands.
    file_->fd = ::mkostemp(name.data(), O_CLOEXEC | O_APPEND);
    if (file_->fd < 0) {
      error = Errno(FileNameBytes(path_)) + " (its spool)";
      return false;
    }
    ::unlink(name.constData());
  }
  // Only the JUnit form names a unit's later plugs: the others keep no state per unit.
  const int plug = form_ == ReportForm::kJunit ? ++plugs_[CaseName(operation_, record)] : 1;
  // units_ is still the count before this record, so it tells whether the entry is the first.
  const std::string entry = ReportEntry(form_, operation_, record, plug, units_ == 0);
  if (!WriteAll(file_->fd, entry.data(), entry.size())) {
    error = Errno(FileNameBytes(path_)) + " (its spool)";
    return false;
  }
  length_ += std::int64_t(entry.size());
  ++units_;
  failed_ += record.ok ? 0 : 1;
  ms_ += record.ms;
  return true;
}

// The head, the tail and the length are fixed here, by value, so later Adds do not change what
// this saver writes. Its share of the file keeps the descriptor open even if the ReportSpool is
// destroyed before the save runs.
std::function<bool(const QString&, const std::string&, std::string&)> ReportSpool::Saver() const {
  const Totals totals{units_, failed_, ms_};
  return
      [head = ReportHead(form_, operation_, totals), tail = ReportTail(form_, totals), file = file_,
       length = length_](const QString& path, const std::string&, std::string& error) {
        return SaveOutputFileWith(
            path,
            [&](int fd) {
              if (!WriteAll(fd, head.data(), head.size())) return false;
              char buffer[64 * 1024];
              // A saver taken before any Add has length 0 and skips this loop, so it does not
              // touch a descriptor that is still -1. It writes the head and tail alone, a valid
              // report of no units.
              for (std::int64_t done = 0; done < length;) {
                // pread takes its own offset and leaves the shared position alone, so several
                // saves can read at once. The count is capped at what is left of `length`, which
                // keeps out entries added since: a length of 100000 is read as 65536 and then
                // 34464 bytes when each read is full.
                const ssize_t n = ::pread(
                    file->fd, buffer,
                    std::size_t(std::min<std::int64_t>(sizeof buffer, length - done)), off_t(done));
                if (n < 0 && errno == EINTR) continue;
                // A spool that ends before `length` fails the save, so that a report cut short
                // does not replace the earlier one.
                if (n <= 0) return false;
                if (!WriteAll(fd, buffer, std::size_t(n))) return false;
                done += n;
              }
              return WriteAll(fd, tail.data(), tail.size());
            },
            error);
      };
}

std::string MetricsLabelValue(const std::string& value) {
  // The way through QString is what replaces invalid UTF-8, with U+FFFD; valid text comes back
  // unchanged.
  const std::string text = QString::fromUtf8(value.data(), qsizetype(value.size())).toStdString();
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input, so a backslash added here is not escaped again. The bytes of a
  // multi-byte character are all above 127 and cannot be mistaken for one of the three.
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The labels that all series share are escaped and joined once, without braces; Text puts them in
// front of a sample's own labels.
LineMetrics::LineMetrics(Operation operation, std::string station, double start)
    : labels_("station=\"" + MetricsLabelValue(station) + "\",operation=\"" + Name(operation) +
              "\""),
      start_(start) {}

void LineMetrics::Add(const UnitRecord& record, double at) {
  // A slot appears in the metrics from its first unit on. Units with no known slot share the entry
  // with the empty name.
  Slot& slot = slots_[record.slot];
  (record.ok ? slot.passed : slot.failed) += 1;
  slot.last_ok = record.ok;
  slot.last_at = at;
  // A unit that could not be identified at the start may still have given its number later, so
  // `after` is the second choice.
  const std::optional<std::uint32_t> unique =
      record.before.unique ? record.before.unique : record.after.unique;
  if (unique) {
    // lower_bound finds the number or the place where it belongs, so inserting there keeps the
    // vector sorted, which this search relies on. With 0x11 and 0x30 seen, 0x20 goes between them.
    const auto place = std::lower_bound(seen_.begin(), seen_.end(), *unique);
    // The slot's tally above has already counted this try. A unit that fails and then passes adds
    // one to each slot count, but only one to first_failed_ and none to first_passed_.
    if (place != seen_.end() && *place == *unique) return;  // a later try
    seen_.insert(place, *unique);
  }
  (record.ok ? first_passed_ : first_failed_) += 1;
}

namespace {

std::string MetricsNumber(double value) {
  char text[40];
  // Fixed notation keeps an epoch time exact to the millisecond, where %g would shorten it to
  // something like 1.7e+09.
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// A family's HELP and TYPE lines.
std::string MetricsFamily(const char* name, const char* type, const char* help) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string LineMetrics::Text(double run_seconds, double now) const {
  std::string text;
  // `more` is either empty or starts with a comma, as it follows labels_ directly inside the
  // braces.
  const auto sample = [&text, this](const char* name, const std::string& more,
                                    const std::string& value) {
    text += std::string(name) + "{" + labels_ + more + "} " + value + "\n";
  };
  const auto slot_label = [](const std::string& slot) {
    return ",slot=\"" + MetricsLabelValue(slot) + "\"";
  };
  text += MetricsFamily("kv318ctl_units_total", "counter",
                        "Units that ended since the run started, by slot and outcome.");
  // The text format wants all samples of a family together under its HELP and TYPE lines, hence
  // one loop over the slots for each family instead of one for all.
  for (const auto& [name, slot] : slots_) {
    // Both outcomes are written even at 0, so that a rate or ratio over them has both series from
    // the slot's first unit.
    sample("kv318ctl_units_total", slot_label(name) + ",outcome=\"passed\"",
           std::to_string(slot.passed));
    sample("kv318ctl_units_total", slot_label(name) + ",outcome=\"failed\"",
           std::to_string(slot.failed));
  }
  text += MetricsFamily("kv318ctl_slot_last_result", "gauge",
                        "The last unit's result in each slot: 1 passed, 0 failed.");
  for (const auto& [name, slot] : slots_) {
    sample("kv318ctl_slot_last_result", slot_label(name), slot.last_ok ? "1" : "0");
  }
  text += MetricsFamily("kv318ctl_slot_last_result_timestamp_seconds", "gauge",
                        "When the last unit in each slot ended.");
  for (const auto& [name, slot] : slots_) {
    sample("kv318ctl_slot_last_result_timestamp_seconds", slot_label(name),
           MetricsNumber(slot.last_at));
  }
  text += MetricsFamily(
      "kv318ctl_first_try_units_total", "counter",
      "Units on their first try in this run (by unique number), by outcome: the first-pass yield.");
  sample("kv318ctl_first_try_units_total", ",outcome=\"passed\"", std::to_string(first_passed_));
  sample("kv318ctl_first_try_units_total", ",outcome=\"failed\"", std::to_string(first_failed_));
  text += MetricsFamily("kv318ctl_units_at_work", "gauge", "Units being worked on now.");
  sample("kv318ctl_units_at_work", "", std::to_string(at_work_));
  text += MetricsFamily("kv318ctl_run_start_timestamp_seconds", "gauge", "When the run started.");
  sample("kv318ctl_run_start_timestamp_seconds", "", MetricsNumber(start_));
  text += MetricsFamily("kv318ctl_run_duration_seconds", "gauge",
                        "How long the run had lasted when this file was written.");
  sample("kv318ctl_run_duration_seconds", "", MetricsNumber(run_seconds));
  text +=
      MetricsFamily("kv318ctl_last_run_timestamp_seconds", "gauge", "When this file was written.");
  sample("kv318ctl_last_run_timestamp_seconds", "", MetricsNumber(now));
  return text;
}

bool WriteMetrics(const QString& path, const std::string& text, std::string& error) {
  return SaveOutputFile(path, text, error);
}

std::string LogLine(std::chrono::system_clock::time_point at, const std::string& text) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()) % 1000;
  std::tm local{};
  // localtime_r fills the caller's struct, so threads that log at the same time do not share a
  // buffer as they would with localtime.
  localtime_r(&seconds, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char full[48];
  // The milliseconds are padded to three digits: 7 ms is written as .007, not .7.
  std::snprintf(full, sizeof full, "%s.%03d", stamp, int(ms.count()));
  return std::string(full) + " " + text;
}

bool MakeFolders(const QByteArray& path) {
  QByteArray made;
  // Each turn takes the path up to the next slash, so parents are made before their children.
  // "/a//b/" makes "/a" and then "/a//b"; the prefixes "", "/a/" and "/a//b/" are skipped. An
  // empty path makes nothing and returns true.
  for (qsizetype from = 0; from <= path.size();) {
    qsizetype slash = path.indexOf('/', from);
    if (slash < 0) slash = path.size();
    made = path.left(slash);
    from = slash + 1;
    if (made.isEmpty() || made.endsWith('/')) continue;  // the root, or a doubled slash
    // mkdir is tried without looking first, so another process making the same folder at that
    // moment does no harm: it shows up as EEXIST below.
    if (::mkdir(made.constData(), 0777) == 0) continue;
    struct stat there {};
    // stat follows links, so a link to a folder is accepted as one. The mode above is reduced by
    // the umask.
    if (errno != EEXIST || ::stat(made.constData(), &there) != 0 || !S_ISDIR(there.st_mode)) {
      return false;
    }
  }
  return true;
}

bool AppendUnitLog(const QString& dir, const std::string& unit,
                   const std::vector<std::string>& lines, std::string& error,
                   const std::string& slot) {
  const QByteArray folder = FileNameBytes(dir);
  if (!MakeFolders(folder)) {
    error = folder.toStdString() + ": cannot be made";
    return false;
  }
  // A unit without a unique number is named by its path ("virtual:21", "/dev/hidraw3"): its log is
  // named after the path, without the characters other systems' file names refuse.
  QString name = Text(slot.empty() ? unit : slot + "-" + unit);
  // With its slashes replaced, the name is a single entry in the folder and cannot lead elsewhere:
  // "/dev/hidraw3" logs to "_dev_hidraw3.log" and "virtual:21" to "virtual-21.log".
  name.replace('/', '_');
  name.replace(':', '-');
  // Appended without following a link planted at the log's name.
  const QByteArray path = folder + (folder.endsWith('/') ? "" : "/") + (name + ".log").toUtf8();
  // O_NOFOLLOW concerns only the last part of the path; the folder itself may be reached through a
  // link.
  const int fd =
      ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // ELOOP is what open reports when O_NOFOLLOW meets a link at the name.
    error = errno == ELOOP ? path.toStdString() + ": a symbolic link: not written through it"
                           : Errno(path);
    return false;
  }
  // The lines are joined first so that they normally go out in one appending write, which keeps
  // them together when another process adds to the same log.
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const bool ok = WriteAll(fd, text.data(), text.size());
  // The message is made before close, which could change errno.
  if (!ok) error = Errno(path);
  ::close(fd);
  if (!ok) return false;
  return true;
}

}  // namespace kv318::cli
