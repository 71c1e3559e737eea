// The status record's format, which the install engine writes and readUpdateStatus() reads,
// and the few file operations the reader needs, one body per platform
// (update_status_unix.cpp, update_status_win.cpp). Not installed.
#ifndef QUILLMOOR_UPDATE_STATUS_P_H
#define QUILLMOOR_UPDATE_STATUS_P_H

#include "update_status.h"

#include <QByteArray>

namespace install {

// The record of `status` (its state aside), as the engine writes it.
QByteArray formatStatusRecord(const UpdateStatus &status);
// False where `data` is not one whole record of this format; `status` is then unspecified.
bool parseStatusRecord(const QByteArray &data, UpdateStatus *status);

// The version the seal of the release staged at `stagingRoot` names (its line
// "version <percent-encoded text>"); empty where there is no seal or no such line.
QString sealedVersion(const QString &stagingRoot);

namespace statusfile {

enum class Read { Done, Missing, Refused };

// Up to `limit` + 1 bytes from the start of the regular file at `path` (so that a caller
// sees it was larger), never through a link at that name and never waiting on a FIFO there.
// Missing where nothing is at the name (or a directory on the way is missing); Refused
// where the entry is not a regular file or cannot be read.
Read readHead(const QString &path, qint64 limit, QByteArray *data);
// True where an entry of any kind, a dangling link too, is at `path`.
bool exists(const QString &path);
// A path as the record holds it, and back: on POSIX its bytes (a lone surrogate
// U+DC80..U+DCFF stands for the byte it holds, as the engine carries names); on Windows
// UTF-8.
QByteArray pathBytes(const QString &path);
QString pathFromBytes(const QByteArray &bytes);

} // namespace statusfile

} // namespace install

#endif // QUILLMOOR_UPDATE_STATUS_P_H
