// SHA-256 through Windows' CNG (bcrypt.dll), which picks the processor's SHA instructions.
#include "sha256.h"

#include <windows.h>

#include <bcrypt.h>

namespace install {

namespace {

// The algorithm provider is opened once for the process: opening it costs more than hashing
// a small file, and CNG lets every thread make hash objects from one provider handle.
BCRYPT_ALG_HANDLE provider()
{
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            handle = nullptr;
        return handle;
    }();
    return algorithm;
}

} // namespace

Sha256::Sha256()
{
    const BCRYPT_ALG_HANDLE algorithm = provider();
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Without a buffer of ours CNG keeps the hash object itself (Windows 7 and later).
    m_ok = algorithm && BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    m_state = m_ok ? hash : nullptr;
}

Sha256::~Sha256()
{
    if (m_state)
        BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(m_state));
}

bool Sha256::add(const void *data, size_t size)
{
    // BCryptHashData takes at most 4 GB a call.
    const auto *bytes = static_cast<const UCHAR *>(data);
    while (m_ok && size > 0) {
        const ULONG piece = size > 0x40000000 ? 0x40000000 : ULONG(size);
        m_ok = BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(m_state), const_cast<UCHAR *>(bytes),
                                             piece, 0));
        bytes += piece;
        size -= piece;
    }
    return m_ok;
}

QByteArray Sha256::finish()
{
    QByteArray digest(32, Qt::Uninitialized);
    const bool done = m_ok
            && BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(m_state),
                                               reinterpret_cast<UCHAR *>(digest.data()), 32, 0));
    m_ok = false;
    return done ? digest : QByteArray();
}

} // namespace install
