// Paths as the install engine builds them: absolute, with "/" between directory and name on
// every platform; a root keeps its own form ("/", "R:/").
#ifndef QUILLMOOR_INSTALL_PATHS_H
#define QUILLMOOR_INSTALL_PATHS_H

#include <QString>

namespace install {

// `name` in the directory `dir`; a root ("/", "R:/") already ends with its separator.
inline QString join(const QString &dir, const QString &name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

// The directory holding `path`; a root's own form ("/", "R:/") where that is the root.
inline QString parentOf(const QString &path)
{
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    const bool atRoot = slash == 0 || (slash == 2 && path[1] == QLatin1Char(':'));
    return path.left(atRoot ? slash + 1 : slash);
}

inline QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// `path` relative to the directory `root` that holds it (or is it: ".").
inline QString relativeTo(const QString &root, const QString &path)
{
    if (path == root)
        return QStringLiteral(".");
    return path.mid(root.size() + (root.endsWith(QLatin1Char('/')) ? 0 : 1));
}

} // namespace install

#endif // QUILLMOOR_INSTALL_PATHS_H
