// Reading and writing a release's seal. The reader is strict: a seal that could be read two
// ways, or that names a path the updater must not touch, is damaged, and says on which line.
#include "seal.h"

#include "install_sys.h"
#include "own_names.h"

#include <QHash>

#include <algorithm>
#include <climits>
#include <cstring>

namespace install {

namespace {

using Kind = SealedEntry::Kind;

const char header[] = "quillmoor-seal 1";
constexpr qint64 sizeLimit = qint64(1) << 53; // what every JSON reader and double still counts exactly

// A piece of a line: the seal is read in place, without a copy per field.
struct Field
{
    const char *data;
    qsizetype size;
    bool is(const char *text) const
    {
        return size == qsizetype(std::strlen(text)) && std::memcmp(data, text, size_t(size)) == 0;
    }
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isPlain(uchar c)
{
    return c >= 0x21 && c <= 0x7E && c != '%';
}

void appendEncoded(QByteArray &out, const QByteArray &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    for (const char byte : bytes) {
        const uchar c = uchar(byte);
        if (isPlain(c)) {
            out += byte;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
}

// Text from the file shown in a message: escaped as the seal escapes, and cut short.
QString shown(const Field &field)
{
    QByteArray out;
    appendEncoded(out, QByteArray(field.data, int(std::min<qsizetype>(field.size, 40))));
    if (field.size > 40)
        out += "...";
    return QString::fromLatin1(out);
}

QString shownPath(const QString &path)
{
    return QString::fromLatin1(encodeSealText(path));
}

// The bytes an encoded field stands for.
bool decodeField(const Field &field, QByteArray *bytes, QString *why)
{
    bytes->clear();
    bytes->reserve(int(field.size));
    for (qsizetype i = 0; i < field.size;) {
        const uchar c = uchar(field.data[i]);
        if (c == '%') {
            const int high = i + 2 < field.size ? hexValue(field.data[i + 1]) : -1;
            const int low = high >= 0 ? hexValue(field.data[i + 2]) : -1;
            if (low < 0) {
                *why = QStringLiteral("a \"%\" not followed by two hex digits");
                return false;
            }
            *bytes += char(high << 4 | low);
            i += 3;
        } else if (c >= 0x21 && c <= 0x7E) {
            *bytes += char(c);
            ++i;
        } else {
            *why = c == '\r' ? QStringLiteral("a carriage return (lines end with \"\\n\" alone)")
                             : QStringLiteral("the byte 0x%1, which a seal writes as %%1")
                                       .arg(QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0')));
            return false;
        }
    }
    return true;
}

// A text as the file-system layer carries it: a name, a link's text or the version.
bool decodeText(const Field &field, QString *text, QString *why)
{
    QByteArray bytes;
    if (!decodeField(field, &bytes, why))
        return false;
    if (bytes.isEmpty() || bytes.contains('\0')) {
        *why = bytes.isEmpty() ? QStringLiteral("an empty text") : QStringLiteral("a NUL byte");
        return false;
    }
    *text = sys::nameFromBytes(bytes);
    if (text->isNull()) {
        *why = QStringLiteral("bytes that are no name on this system (not UTF-8)");
        return false;
    }
    return true;
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Own names are matched whatever their case: on Windows ".QU-LOCK" is the lock, and a seal
// written on one system is read on another.
QString asciiLower(const QString &name)
{
    QString lower = name;
    for (QChar &c : lower) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    }
    return lower;
}

// Why a component of a path cannot stand in a seal; empty where it can.
QString componentProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("an empty component");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("a \"%1\" component").arg(name);
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("a \"/\" inside a name");
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("a backslash");
    if (name.contains(QChar(0)))
        return QStringLiteral("a NUL byte");
    if (name.size() >= 2 && name[1] == QLatin1Char(':') && isAsciiLetter(name[0]))
        return QStringLiteral("a drive");
    if (name.startsWith(QLatin1Char('.'))) { // as every own name does
        const QString lower = asciiLower(name);
        if (isOwnName(lower) || lower == lockFileName())
            return QStringLiteral("a name of the updater's own (%1)").arg(shownPath(name));
    }
    return sys::refusedName(name);
}

QString pathProblem(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("an empty path");
    if (path.startsWith(QLatin1Char('/')))
        return QStringLiteral("an absolute path");
    for (const QString &part : path.split(QLatin1Char('/'))) {
        const QString problem = componentProblem(part);
        if (!problem.isEmpty())
            return problem;
    }
    return QString();
}

// A path field: each component decoded on its own, so that "%2F" cannot join two.
bool decodePath(const Field &field, QString *path, QString *why)
{
    if (field.size > 0 && field.data[0] == '/') {
        *why = QStringLiteral("an absolute path");
        return false;
    }
    path->clear();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= field.size; ++i) {
        if (i < field.size && field.data[i] != '/')
            continue;
        QByteArray bytes;
        if (!decodeField({ field.data + start, i - start }, &bytes, why))
            return false;
        // A NUL is no name's byte: kept as it is, to be refused below.
        const QString name = bytes.contains('\0') || bytes.isEmpty()
                ? QString::fromLatin1(bytes.constData(), bytes.size())
                : sys::nameFromBytes(bytes);
        if (name.isNull() && !bytes.isEmpty()) {
            *why = QStringLiteral("a name that is no name on this system (not UTF-8)");
            return false;
        }
        *why = componentProblem(name);
        if (!why->isEmpty())
            return false;
        if (start > 0)
            *path += QLatin1Char('/');
        *path += name;
        start = i + 1;
    }
    return true;
}

bool parseSize(const Field &field, qint64 *size, QString *why)
{
    qint64 value = 0;
    for (qsizetype i = 0; i < field.size; ++i) {
        const char c = field.data[i];
        if (c < '0' || c > '9') {
            *why = QStringLiteral("a size that is not a decimal number");
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > sizeLimit) {
            *why = QStringLiteral("a size over 2^53 bytes");
            return false;
        }
    }
    if (field.size == 0) {
        *why = QStringLiteral("an empty size");
        return false;
    }
    *size = value;
    return true;
}

bool parseSha256(const Field &field, QByteArray *sha256, QString *why)
{
    bool hex = field.size == 64;
    for (qsizetype i = 0; hex && i < field.size; ++i)
        hex = hexValue(field.data[i]) >= 0;
    if (!hex) {
        *why = QStringLiteral("a SHA-256 that is not 64 hex digits");
        return false;
    }
    *sha256 = QByteArray::fromHex(QByteArray(field.data, int(field.size)));
    return true;
}

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Dir: return "a directory";
    case Kind::File: return "a file";
    case Kind::Link: return "a link";
    }
    return "";
}

// The first contradiction between the lines, by `order` (a line number per entry, then per
// remove; without it, entries before removes as listed). Sets `where` to its order.
QString findConflict(const Seal &seal, const std::vector<int> *order, int *where)
{
    const size_t entries = seal.entries.size();
    const auto orderOf = [&](size_t item) { return order ? (*order)[item] : int(std::min<size_t>(item, INT_MAX)); };
    const auto onLine = [&](size_t item) {
        return order ? QStringLiteral(" (also on line %1)").arg((*order)[item]) : QString();
    };
    int best = INT_MAX;
    QString found;
    const auto note = [&](size_t item, const QString &what) {
        if (orderOf(item) < best) {
            best = orderOf(item);
            found = what;
        }
    };

    // By key: names that differ only in case are one name where the system says so.
    QHash<QString, size_t> staged;
    staged.reserve(int(entries));
    for (size_t i = 0; i < entries; ++i) {
        const QString key = sys::nameKey(seal.entries[i].path);
        const auto it = staged.constFind(key);
        if (it == staged.constEnd())
            staged.insert(key, i);
        else
            note(std::max(i, *it), shownPath(seal.entries[i].path) + QStringLiteral(": listed twice")
                         + onLine(std::min(i, *it)));
    }
    for (size_t i = 0; i < entries; ++i) {
        const QString &path = seal.entries[i].path;
        const int slash = int(path.lastIndexOf(QLatin1Char('/')));
        if (slash < 0)
            continue;
        const QString parent = path.left(slash);
        const auto it = staged.constFind(sys::nameKey(parent));
        if (it == staged.constEnd())
            note(i, shownPath(path) + QStringLiteral(": its directory %1 is not listed").arg(shownPath(parent)));
        else if (seal.entries[*it].kind != Kind::Dir)
            note(i, shownPath(path) + QStringLiteral(": inside %1, which is listed as %2")
                            .arg(shownPath(parent), QLatin1String(kindName(seal.entries[*it].kind))));
    }

    QHash<QString, size_t> removed;
    removed.reserve(int(seal.removes.size()));
    for (int r = 0; r < int(seal.removes.size()); ++r) {
        const size_t item = entries + size_t(r);
        const QString &path = seal.removes[r];
        QString key = sys::nameKey(path);
        const auto again = removed.constFind(key);
        if (again != removed.constEnd()) {
            note(item, shownPath(path) + QStringLiteral(": removed twice") + onLine(*again));
            continue;
        }
        removed.insert(key, item);
        const auto it = staged.constFind(key);
        if (it != staged.constEnd()) {
            note(item, shownPath(path) + QStringLiteral(": the release stages %1 there; it cannot also remove it")
                               .arg(QLatin1String(kindName(seal.entries[*it].kind))));
            continue;
        }
        // Below a staged file or link there is nothing to remove once the release is in, and
        // a path through a link is not the installation's to walk.
        for (int slash; (slash = int(key.lastIndexOf(QLatin1Char('/')))) >= 0;) {
            key.truncate(slash);
            const auto above = staged.constFind(key);
            if (above != staged.constEnd()) {
                if (seal.entries[*above].kind != Kind::Dir)
                    note(item, shownPath(path) + QStringLiteral(": inside %1, which the release stages as %2")
                                       .arg(shownPath(seal.entries[*above].path),
                                            QLatin1String(kindName(seal.entries[*above].kind))));
                break;
            }
        }
    }
    *where = best;
    return found;
}

// Whether `a` comes before `b` as the seal writes them, without writing them. Up to the
// first unit that differs both are written alike; where the two units there are ASCII, each
// is its own byte, so their encodings decide (a plain one against "%", or two escapes by
// their values). Elsewhere (a character written as several bytes) both are written out.
bool encodedLess(const QString &a, const QString &b)
{
    const int common = int(std::min(a.size(), b.size()));
    int i = 0;
    while (i < common && a[i] == b[i])
        ++i;
    if (i == common) {
        // A prefix is written as a prefix, unless it ends in half of a pair the other
        // completes.
        if (i > 0 && a.size() != b.size() && a[i - 1].isHighSurrogate())
            return encodeSealText(a) < encodeSealText(b);
        return a.size() < b.size();
    }
    const char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= 0x80 || y >= 0x80)
        return encodeSealText(a) < encodeSealText(b);
    const bool plainX = isPlain(uchar(x)), plainY = isPlain(uchar(y));
    if (plainX && plainY)
        return x < y;
    if (plainX != plainY)
        return (plainX ? x : u'%') < (plainY ? y : u'%');
    return x < y; // two escapes: upper-case hex sorts as the values do
}

} // namespace

QByteArray encodeSealText(const QString &text)
{
    QByteArray out;
    appendEncoded(out, sys::nameBytes(text));
    return out;
}

QString refusedRemovePath(const QString &path)
{
    return pathProblem(path);
}

QString sealConflict(const Seal &seal)
{
    int where = 0;
    return findConflict(seal, nullptr, &where);
}

bool parseSeal(const QByteArray &text, Seal *seal, QString *error)
{
    *seal = Seal();
    std::vector<int> entryLines, removeLines;
    int versionLine = 0;
    const auto fail = [&](int line, const QString &what) {
        *error = QStringLiteral("line %1: %2").arg(line).arg(what);
        *seal = Seal();
        return false;
    };

    const char *const data = text.constData();
    const qsizetype size = text.size();
    qsizetype at = 0;
    // Room for every line that could be an entry ("dir a" and its line end is the shortest),
    // so that a large seal is not copied as its list grows.
    seal->entries.reserve(size_t(std::min<qsizetype>(text.count('\n'), size / 6)));
    for (int line = 1; line == 1 || at < size; ++line) {
        const char *start = data + at;
        const auto *end = static_cast<const char *>(std::memchr(start, '\n', size_t(size - at)));
        if (!end) {
            if (line == 1 && size == 0)
                return fail(line, QStringLiteral("an empty file, not a seal"));
            return fail(line, QStringLiteral("no line end: the seal was cut short"));
        }
        at = end - data + 1;
        if (line == 1) {
            const Field first { start, end - start };
            if (first.is(header))
                continue;
            if (first.size > 15 && std::memcmp(start, "quillmoor-seal ", 15) == 0)
                return fail(line, QStringLiteral("a seal of another format (%1); this reads \"%2\"")
                                          .arg(shown(first), QLatin1String(header)));
            return fail(line, QStringLiteral("not a seal: the first line must be \"%1\"").arg(QLatin1String(header)));
        }

        Field fields[5];
        int count = 0;
        for (const char *piece = start;;) {
            const auto *space = static_cast<const char *>(std::memchr(piece, ' ', size_t(end - piece)));
            const char *stop = space ? space : end;
            if (count == 5)
                return fail(line, QStringLiteral("too many fields"));
            fields[count++] = { piece, stop - piece };
            if (!space)
                break;
            piece = space + 1;
        }
        const Field &keyword = fields[0];
        const auto fieldCount = [&](int wanted, const char *what) {
            if (count == wanted + 1)
                return QString();
            return QStringLiteral("\"%1\" takes %2, not %3 field%4")
                    .arg(shown(keyword), QLatin1String(what))
                    .arg(count - 1)
                    .arg(count == 2 ? "" : "s");
        };
        QString why;
        if (keyword.size == 0 && count == 1)
            return fail(line, QStringLiteral("an empty line"));
        if (keyword.is("version")) {
            why = fieldCount(1, "the version");
            if (why.isEmpty() && versionLine)
                why = QStringLiteral("a second version (the first on line %1)").arg(versionLine);
            if (!why.isEmpty() || !decodeText(fields[1], &seal->version, &why))
                return fail(line, why);
            versionLine = line;
        } else if (keyword.is("dir") || keyword.is("file") || keyword.is("link")) {
            SealedEntry entry;
            bool read;
            if (keyword.is("dir")) {
                entry.kind = Kind::Dir;
                why = fieldCount(1, "a path");
                read = why.isEmpty() && decodePath(fields[1], &entry.path, &why);
            } else if (keyword.is("file")) {
                entry.kind = Kind::File;
                why = fieldCount(3, "a size, a SHA-256 and a path");
                read = why.isEmpty() && parseSize(fields[1], &entry.size, &why)
                        && parseSha256(fields[2], &entry.sha256, &why) && decodePath(fields[3], &entry.path, &why);
            } else {
                entry.kind = Kind::Link;
                why = fieldCount(2, "a link's text and a path");
                read = why.isEmpty() && decodeText(fields[1], &entry.target, &why)
                        && decodePath(fields[2], &entry.path, &why);
            }
            if (!read)
                return fail(line, why);
            seal->entries.push_back(std::move(entry));
            entryLines.push_back(line);
        } else if (keyword.is("remove")) {
            QString path;
            why = fieldCount(1, "a path");
            if (!why.isEmpty() || !decodePath(fields[1], &path, &why))
                return fail(line, why);
            seal->removes << path;
            removeLines.push_back(line);
        } else {
            return fail(line, QStringLiteral("an unknown keyword \"%1\"").arg(shown(keyword)));
        }
    }

    std::vector<int> order = std::move(entryLines);
    order.insert(order.end(), removeLines.begin(), removeLines.end());
    int where = 0;
    const QString conflict = findConflict(*seal, &order, &where);
    if (!conflict.isEmpty())
        return fail(where, conflict);
    return true;
}

QByteArray formatSeal(const Seal &seal)
{
    QByteArray out;
    out.reserve(int(std::min<size_t>(64 + seal.entries.size() * 120 + size_t(seal.removes.size()) * 48, INT_MAX / 2)));
    out += header;
    out += '\n';
    if (!seal.version.isEmpty()) {
        out += "version ";
        appendEncoded(out, sys::nameBytes(seal.version));
        out += '\n';
    }
    for (const SealedEntry &entry : seal.entries) {
        switch (entry.kind) {
        case Kind::Dir:
            out += "dir ";
            break;
        case Kind::File:
            out += "file ";
            out += QByteArray::number(entry.size);
            out += ' ';
            out += entry.sha256.toHex();
            out += ' ';
            break;
        case Kind::Link:
            out += "link ";
            appendEncoded(out, sys::nameBytes(entry.target));
            out += ' ';
            break;
        }
        appendEncoded(out, sys::nameBytes(entry.path));
        out += '\n';
    }
    for (const QString &path : seal.removes) {
        out += "remove ";
        appendEncoded(out, sys::nameBytes(path));
        out += '\n';
    }
    return out;
}

void sortSeal(Seal *seal)
{
    // By the bytes the file will hold, so that two seals of one tree are equal and a plain
    // byte-wise sort of the file agrees; compared in place, without a copy of every path.
    std::sort(seal->entries.begin(), seal->entries.end(), [](const SealedEntry &a, const SealedEntry &b) {
        return a.kind != b.kind ? a.kind < b.kind : encodedLess(a.path, b.path);
    });
    std::sort(seal->removes.begin(), seal->removes.end(), encodedLess);
}

} // namespace install
