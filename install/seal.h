// A release's seal: ".qu-release" at the top of a staged release, the release's own list of
// what it holds (every directory, every file with its size and SHA-256, every link with its
// text) and of what it removes from the installation. Written last, so that its presence
// says the staging is complete; read by the updater, which installs only a staged tree that
// matches it. SEAL.md describes the format for those who write it in other languages.
#ifndef QUILLMOOR_INSTALL_SEAL_H
#define QUILLMOOR_INSTALL_SEAL_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace install {

// ".qu-release", a name of the updater's own (isOwnName()).
QString sealFileName();

struct SealedEntry
{
    enum class Kind : unsigned char { Dir, File, Link };
    Kind kind;
    QString path;      // relative, "/" between components, names as the file-system layer carries them
    qint64 size = 0;   // File
    QByteArray sha256; // File: 32 raw bytes
    QString target;    // Link: its text as the layer carries it
};

struct Seal
{
    QString version;                  // empty where none was given
    std::vector<SealedEntry> entries; // in the order read
    QStringList removes;              // relative paths in the installation, as the layer carries names
};

// Reads a seal; false with `error` ("line N: what is wrong") for a damaged one. Never crashes
// on any input.
bool parseSeal(const QByteArray &text, Seal *seal, QString *error);
// The seal as text, its lines in the order given (sortSeal() gives the tool's order).
QByteArray formatSeal(const Seal &seal);
// A remove path the updater may act on: empty, or why not (absolute, a drive, an empty, "."
// or ".." component, a backslash, a name of the updater's own, a name Windows refuses).
QString refusedRemovePath(const QString &path);

// The order the tool writes: directories, files, links, each by path; removes by path, so
// that a directory comes before what it holds.
void sortSeal(Seal *seal);
// Why the entries and removes contradict each other: a path listed twice, an entry whose
// directory is not listed as one, a remove of a staged path or of a directory above one, or
// below a staged file or link. Empty when they do not.
QString sealConflict(const Seal &seal);
// A name, path or text in the seal's encoding: its bytes (sys::nameBytes), every byte
// outside "!".."~" and "%" itself as "%XX". Pure printable ASCII; "/" stays "/".
QByteArray encodeSealText(const QString &text);

} // namespace install

#endif // QUILLMOOR_INSTALL_SEAL_H
