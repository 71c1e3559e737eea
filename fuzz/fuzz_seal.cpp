// The seal reader on arbitrary bytes. Beyond not crashing: a seal it reads is written back
// as a seal that reads the same and is written the same again, and sorts in the order of
// its bytes; every path it gives is one the updater may act on; a refused seal names a line
// that exists and leaves nothing read.
#include "fuzz_input.h"
#include "seal.h"

namespace {

bool sameSeal(const install::Seal &a, const install::Seal &b)
{
    if (a.version != b.version || a.removes != b.removes || a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const install::SealedEntry &x = a.entries[i], &y = b.entries[i];
        if (x.kind != y.kind || x.path != y.path || x.size != y.size || x.sha256 != y.sha256 || x.target != y.target)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte's low bit puts the header in front, so that most inputs reach the lines.
    QByteArray text;
    if (size > 0 && (data[0] & 1))
        text = "quillmoor-seal 1\n";
    if (size > 0)
        text.append(reinterpret_cast<const char *>(data + 1), int(size - 1));

    install::Seal seal;
    QString error;
    if (!install::parseSeal(text, &seal, &error)) {
        const QStringList parts = error.split(QLatin1Char(':'));
        bool number = false;
        const int line = parts[0].startsWith(QLatin1String("line ")) ? parts[0].mid(5).toInt(&number) : 0;
        FUZZ_CHECK(number && line >= 1 && line <= text.count('\n') + 1, error);
        FUZZ_CHECK(seal.entries.empty() && seal.removes.isEmpty() && seal.version.isEmpty(), error);
        return 0;
    }
    for (const install::SealedEntry &entry : seal.entries) {
        FUZZ_CHECK(install::refusedRemovePath(entry.path).isEmpty(), entry.path);
        FUZZ_CHECK(entry.kind != install::SealedEntry::Kind::File || entry.sha256.size() == 32, entry.path);
        FUZZ_CHECK(entry.size >= 0 && entry.size <= (qint64(1) << 53), entry.path);
    }
    for (const QString &path : seal.removes)
        FUZZ_CHECK(install::refusedRemovePath(path).isEmpty(), path);
    FUZZ_CHECK(install::sealConflict(seal).isEmpty(), install::sealConflict(seal));

    const QByteArray written = install::formatSeal(seal);
    install::Seal again;
    FUZZ_CHECK(install::parseSeal(written, &again, &error), QString::fromLatin1(written), error);
    FUZZ_CHECK(sameSeal(seal, again), QString::fromLatin1(written));
    FUZZ_CHECK(install::formatSeal(again) == written, QString::fromLatin1(written));

    // Sorted, the lines are in the order of their bytes, kind by kind.
    install::sortSeal(&again);
    for (size_t i = 1; i < again.entries.size(); ++i) {
        const install::SealedEntry &x = again.entries[i - 1], &y = again.entries[i];
        FUZZ_CHECK(x.kind < y.kind || (x.kind == y.kind && install::encodeSealText(x.path) < install::encodeSealText(y.path)),
                   x.path, y.path);
    }
    for (int i = 1; i < again.removes.size(); ++i)
        FUZZ_CHECK(install::encodeSealText(again.removes[i - 1]) < install::encodeSealText(again.removes[i]),
                   again.removes[i - 1], again.removes[i]);
    return 0;
}
