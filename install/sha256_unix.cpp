// SHA-256 through libcrypto's EVP interface, which picks the processor's SHA instructions.
#include "sha256.h"

#include <openssl/evp.h>

namespace install {

namespace {

// Fetched once: an implicit fetch at every init looks the algorithm up again, which costs
// more than hashing a small file.
const EVP_MD *sha256()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD *const md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
#else
    return EVP_sha256();
#endif
}

} // namespace

Sha256::Sha256()
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    m_state = context;
    m_ok = context && EVP_DigestInit_ex(context, sha256(), nullptr) == 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(m_state));
}

bool Sha256::add(const void *data, size_t size)
{
    m_ok = m_ok && (size == 0 || EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(m_state), data, size) == 1);
    return m_ok;
}

QByteArray Sha256::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool done = m_ok && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(m_state), digest, &size) == 1
            && size == 32;
    m_ok = false;
    return done ? QByteArray(reinterpret_cast<const char *>(digest), 32) : QByteArray();
}

} // namespace install
