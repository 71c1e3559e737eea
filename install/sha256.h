// SHA-256 through the system's own library (libcrypto on POSIX systems, CNG on Windows),
// which uses the processor's SHA instructions where it has them: a release of many
// megabytes is hashed at the speed of the disk rather than of a portable loop.
#ifndef QUILLMOOR_INSTALL_SHA256_H
#define QUILLMOOR_INSTALL_SHA256_H

#include <QByteArray>

#include <cstddef>

namespace install {

class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Hashes `size` more bytes. False when the library failed (then and ever after).
    bool add(const void *data, size_t size);
    // The digest of everything added: 32 raw bytes; empty on failure. Once only.
    QByteArray finish();

private:
    void *m_state = nullptr; // the library's context (CNG: the hash object's handle)
    bool m_ok = false;
};

} // namespace install

#endif // QUILLMOOR_INSTALL_SHA256_H
