// What the POSIX bodies of the file-system layer share (install_unix.cpp, parts_unix.cpp).
#ifndef QUILLMOOR_INSTALL_UNIX_P_H
#define QUILLMOOR_INSTALL_UNIX_P_H

#include "install_sys.h"

#include <QByteArray>

#include <cerrno>

#include <sys/stat.h>

namespace install::sys {

// A system call that a test build may fail instead of making: -1 and errno as the test chose.
#define SYS_CALL(op, call) (injectFault(op) ? -1 : (call))

// A name as the system gave it, as the layer carries it: valid UTF-8 decoded, every other
// byte held as the lone surrogate U+DC80..U+DCFF.
QString decodeName(const char *name, qsizetype size);
// The bytes a path carried that way stands for.
QByteArray native(const QString &path);

inline Type typeFromMode(mode_t mode)
{
    if (S_ISREG(mode))
        return Type::File;
    if (S_ISDIR(mode))
        return Type::Dir;
    if (S_ISLNK(mode))
        return Type::Link;
    return Type::Other;
}

inline Result fromErrno()
{
    return errno == EEXIST ? Result::Exists : Result::Failed;
}

// Keeps errno across cleanup, so that the failure reported is the one that happened.
class ErrnoKeeper
{
public:
    ErrnoKeeper() : m_saved(errno) { }
    ~ErrnoKeeper() { errno = m_saved; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int m_saved;
};

} // namespace install::sys

#endif // QUILLMOOR_INSTALL_UNIX_P_H
