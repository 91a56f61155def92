#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kv318 {

// File names as the programs carry them: QString, from the command line or a dialog down to the
// call that opens the file. The system's names are bytes, and a name that is no UTF-8 must still
// open, so the text form loses nothing: every byte that is not part of a UTF-8 sequence becomes
// the lone surrogate U+DC00 + byte (as Python's os.fsdecode does), and goes back to that byte
// when the name is opened. Names that are UTF-8 are plain text both ways.
QString FileNameFromBytes(QByteArrayView bytes);
// The bytes to open: the inverse of FileNameFromBytes; plain UTF-8 for any other text.
QByteArray FileNameBytes(const QString& name);
// The name as a log line may quote it before escaping (EscapedForLog): bytes that are no UTF-8
// show as U+FFFD.
QString FileNameAsText(const QString& name);

}  // namespace kv318
