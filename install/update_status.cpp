// The status record of failed attempts and its reader.
//
// The record is text, a field a line, each line ended by "\n":
//
//   quillmoor-update-status 1
//   phase stage
//   path /opt/Quillmoor/data/settings.ini
//   reason Permission%20denied
//   first-failure 2027-01-04T09:12:00Z
//   last-attempt 2027-01-04T09:13:04Z
//   attempts 64
//   version 2.1%20beta          (only where the staged release's seal names one)
//   end
//
// Values are percent-encoded bytes: 0x21..0x7E stand for themselves except "%", every other
// byte is "%" and two hexadecimal digits, so a value is one word whatever it holds. The path
// is its bytes on POSIX and UTF-8 on Windows; the other values UTF-8. Times are UTC, to the
// second. The last line, "end", tells a whole record from one cut short. A reader ignores
// lines it does not know, so fields can be added; the number on the first line changes only
// where an older reader would misread the record.
#include "update_status_p.h"

#include <QList>

namespace install {

namespace {

const char recordHeader[] = "quillmoor-update-status 1";
const char recordEnd[] = "end";
const char stagingName[] = "_update";
const char statusName[] = ".qu-status"; // the engine's statusFileName()
const char sealName[] = ".qu-release";

// No record comes near this (a path of 32,767 UTF-16 units, every byte escaped, is under
// 300 KB); what is larger is not ours and is not read whole.
constexpr qint64 recordLimit = 1 << 20;
// The seal lists every file of a release; its version line is looked for in its first 16 MB.
constexpr qint64 sealLimit = 16 << 20;

QString joined(const QString &dir, const char *name)
{
    const bool separated = dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\'));
    return separated ? dir + QLatin1String(name) : dir + QLatin1Char('/') + QLatin1String(name);
}

QByteArray percentEncoded(const QByteArray &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = uchar(c);
        if (byte >= 0x21 && byte <= 0x7E && byte != '%') {
            text += c;
        } else {
            text += '%';
            text += hex[byte >> 4];
            text += hex[byte & 0xF];
        }
    }
    return text;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// False for text that is not percent-encoding as the record writes it.
bool percentDecoded(const QByteArray &text, QByteArray *bytes)
{
    bytes->clear();
    for (int i = 0; i < int(text.size()); ++i) {
        const auto byte = uchar(text[i]);
        if (byte < 0x21 || byte > 0x7E)
            return false;
        if (byte != '%') {
            *bytes += char(byte);
            continue;
        }
        const int high = i + 2 < int(text.size()) ? hexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0)
            return false;
        *bytes += char(high << 4 | low);
        i += 2;
    }
    return true;
}

QByteArray timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate).toLatin1();
}

QString shownTime(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1String(" UTC");
}

} // namespace

QByteArray formatStatusRecord(const UpdateStatus &status)
{
    QByteArray record = QByteArray(recordHeader) + '\n';
    const auto add = [&record](const char *key, const QByteArray &value) {
        record += QByteArray(key) + ' ' + value + '\n';
    };
    add("phase", percentEncoded(status.phase.toUtf8()));
    add("path", percentEncoded(statusfile::pathBytes(status.path)));
    add("reason", percentEncoded(status.reason.toUtf8()));
    add("first-failure", timeText(status.firstFailure));
    add("last-attempt", timeText(status.lastAttempt));
    add("attempts", QByteArray::number(status.attempts));
    if (!status.version.isEmpty())
        add("version", percentEncoded(status.version.toUtf8()));
    return record + recordEnd + '\n';
}

bool parseStatusRecord(const QByteArray &data, UpdateStatus *status)
{
    const QByteArray end = QByteArray("\n") + recordEnd + '\n';
    if (!data.startsWith(QByteArray(recordHeader) + '\n') || !data.endsWith(end))
        return false;
    // The field lines: after the header's line, before "\nend\n".
    const int first = int(sizeof recordHeader);
    const QList<QByteArray> lines = data.mid(first, int(data.size()) - first - int(end.size())).split('\n');
    enum : unsigned { Phase = 1, Path = 2, Reason = 4, First = 8, Last = 16, Attempts = 32, All = 63 };
    unsigned seen = 0;
    for (const QByteArray &line : lines) {
        const int space = int(line.indexOf(' '));
        QByteArray value;
        if (space <= 0 || !percentDecoded(line.mid(space + 1), &value))
            return false;
        const QByteArray key = line.left(space);
        if (key == "phase") {
            status->phase = QString::fromUtf8(value);
            seen |= Phase;
        } else if (key == "path") {
            status->path = statusfile::pathFromBytes(value);
            seen |= Path;
        } else if (key == "reason") {
            status->reason = QString::fromUtf8(value);
            seen |= Reason;
        } else if (key == "first-failure" || key == "last-attempt") {
            const QDateTime time = QDateTime::fromString(QString::fromLatin1(value), Qt::ISODate);
            if (!time.isValid())
                return false;
            (key == "first-failure" ? status->firstFailure : status->lastAttempt) = time.toUTC();
            seen |= key == "first-failure" ? First : Last;
        } else if (key == "attempts") {
            bool number = false;
            status->attempts = value.toLongLong(&number);
            if (!number || status->attempts < 1)
                return false;
            seen |= Attempts;
        } else if (key == "version") {
            status->version = QString::fromUtf8(value);
        }
    }
    return seen == All;
}

QString sealedVersion(const QString &stagingRoot)
{
    QByteArray data;
    if (statusfile::readHead(joined(stagingRoot, sealName), sealLimit, &data) != statusfile::Read::Done)
        return QString();
    const QByteArray key = "version ";
    for (int at = 0; at < int(data.size());) {
        const int newline = int(data.indexOf('\n', at));
        if (newline < 0)
            break; // a line cut by the limit, or by a writer not yet done
        QByteArray line = data.mid(at, newline - at);
        at = newline + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        QByteArray version;
        if (line.startsWith(key) && percentDecoded(line.mid(key.size()), &version))
            return QString::fromUtf8(version);
    }
    return QString();
}

UpdateStatus readUpdateStatus(const QString &installRoot)
{
    UpdateStatus status;
    const QString staging = joined(installRoot, stagingName);
    if (!statusfile::exists(staging))
        return status;
    QByteArray data;
    switch (statusfile::readHead(joined(staging, statusName), recordLimit, &data)) {
    case statusfile::Read::Missing:
        status.state = UpdateStatus::Pending;
        return status;
    case statusfile::Read::Refused:
        status.state = UpdateStatus::Unreadable;
        return status;
    case statusfile::Read::Done:
        break;
    }
    UpdateStatus recorded;
    if (data.size() > recordLimit || !parseStatusRecord(data, &recorded)) {
        status.state = UpdateStatus::Unreadable;
        return status;
    }
    recorded.state = UpdateStatus::Failing;
    return recorded;
}

QString describeUpdateStatus(const UpdateStatus &status)
{
    switch (status.state) {
    case UpdateStatus::NoUpdate:
        return QStringLiteral("no update pending");
    case UpdateStatus::Pending:
        return QStringLiteral("an update is pending");
    case UpdateStatus::Unreadable:
        return QStringLiteral("an update is pending; its status cannot be read");
    case UpdateStatus::Failing:
        break;
    }
    const QString release = status.version.isEmpty() ? QStringLiteral("the update")
                                                     : QStringLiteral("the update to ") + status.version;
    return QStringLiteral("%1 has failed since %2 (at least %3 attempts, the last at %4): %5: %6: %7")
            .arg(release, shownTime(status.firstFailure), QString::number(status.attempts),
                 shownTime(status.lastAttempt), status.phase, status.path, status.reason);
}

} // namespace install
