// quillmoor-seal run as a process on real trees: what a seal holds, each kind of difference
// --check reports, removes from a previous release, and bad input refused with nothing
// written.
#include "treeutil.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QByteArray sha1 = "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"; // "1"
const QByteArray sha2 = "d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35"; // "2"
const QByteArray shaEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Run
{
    int code = -1;
    QByteArray out, err;
};

// Runs the tool to its end; `asNobody` drops root's right to read every file.
Run seal(const QStringList &args, bool asNobody = false)
{
    QString program = QStringLiteral(SEAL_BINARY);
    QStringList arguments = args;
#ifdef Q_OS_WIN
    Q_UNUSED(asNobody);
#else
    if (asNobody && ::geteuid() == 0) {
        arguments = QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", program } + args;
        program = QStringLiteral("setpriv");
    }
#endif
    QProcess process;
    process.start(program, arguments);
    Run run;
    if (process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit)
        run.code = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Applies changes in the tree notation; "-path" removes the entry, whatever it is.
bool change(const QString &root, const QStringList &lines)
{
    QStringList made;
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1Char('-'))) {
            made << line;
            continue;
        }
        const QString path = root + QLatin1Char('/') + line.mid(1);
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink() ? !QDir(path).removeRecursively()
                                                                    : !QFile::remove(path))
            return false;
    }
    return treeutil::build(root, made);
}

QStringList withRoot(QStringList args, const QString &root)
{
    for (QString &arg : args)
        arg.replace(QLatin1String("ROOT"), root);
    return args;
}

} // namespace

class TestSealTool : public QObject
{
    Q_OBJECT

private slots:
    void sealHoldsTheRelease_data();
    void sealHoldsTheRelease();
    void checkReportsDifferences_data();
    void checkReportsDifferences();
    void badInputWritesNothing_data();
    void badInputWritesNothing();
};

void TestSealTool::sealHoldsTheRelease_data()
{
    QTest::addColumn<QStringList>("layout"); // below one root
    QTest::addColumn<QStringList>("args");   // ROOT stands for it
    QTest::addColumn<QString>("dir");        // the sealed directory, in the root
    QTest::addColumn<QByteArray>("expected");

    const QByteArray h = "quillmoor-seal 1\n";
    QTest::newRow("odd names, version, sorted")
            << QStringList { "rel/b=1", "rel/a dir/100%=", QString::fromUtf8("rel/caf\xc3\xa9=2"), "rel/a dir/e/",
                             "rel/.hidden=1", "rel/.qu-p1=1" }
            << QStringList { "--version", "2.0 beta", "ROOT/rel" } << "rel"
            << h + "version 2.0%20beta\ndir a%20dir\ndir a%20dir/e\nfile 0 " + shaEmpty + " a%20dir/100%25\nfile 1 "
                    + sha1 + " b\nfile 1 " + sha2 + " caf%C3%A9\n";
    QTest::newRow("previous release")
            << QStringList { "new/a=2", "new/keep/kept=2", "new/f=1", "old/a=1", "old/gone/x=1", "old/gone/y/z=1",
                             "old/keep/old=1", "old/keep/kept=1", "old/f/inner=1", "old/.hidden=1" }
            << QStringList { "--previous", "ROOT/old", "--remove", "gone", "ROOT/new" } << "new"
            << h + "dir keep\nfile 1 " + sha2 + " a\nfile 1 " + sha1 + " f\nfile 1 " + sha2
                    + " keep/kept\nremove gone\nremove gone/x\nremove gone/y\nremove gone/y/z\nremove keep/old\n";
    QTest::newRow("previous is the installation around the staging tree")
            << QStringList { "inst/a=1", "inst/stale=1", "inst/_update/a=2" }
            << QStringList { "--previous", "ROOT/inst", "ROOT/inst/_update" } << "inst/_update"
            << h + "file 1 " + sha2 + " a\nremove stale\n";
    QTest::newRow("removes given, sorted")
            << QStringList { "rel/d/x=1" } << QStringList { "--remove", "z/y", "--remove", "user data", "--remove", "d/old", "ROOT/rel" }
            << "rel" << h + "dir d\nfile 1 " + sha1 + " d/x\nremove d/old\nremove user%20data\nremove z/y\n";
    QTest::newRow("links as links") << QStringList { "rel/l->../../outside", "rel/d/dangling->nowhere" }
                                    << QStringList { "ROOT/rel" } << "rel"
                                    << h + "dir d\nlink nowhere d/dangling\nlink ../../outside l\n";
    QTest::newRow("empty release") << QStringList { "rel/" } << QStringList { "ROOT/rel" } << "rel" << h;
}

void TestSealTool::sealHoldsTheRelease()
{
    QFETCH(QStringList, layout);
    QFETCH(QStringList, args);
    QFETCH(QString, dir);
    QFETCH(QByteArray, expected);
    TREEUTIL_SKIP_WITHOUT_LINKS(layout);
    QTemporaryDir root;
    QVERIFY(treeutil::build(root.path(), layout));
    const Run run = seal(withRoot(args, root.path()));
    QVERIFY2(run.code == 0, run.err.constData());
    const auto sealText = [&] {
        QFile file(root.path() + "/" + dir + "/.qu-release");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    };
    QCOMPARE(sealText(), expected);
    // Sealing again replaces the seal with the same one, and the tree matches it.
    QCOMPARE(seal(withRoot(args, root.path())).code, 0);
    QCOMPARE(sealText(), expected);
    const Run check = seal({ "--check", root.path() + "/" + dir });
    QVERIFY2(check.code == 0, check.out + check.err);
    QVERIFY(check.out.startsWith("sealed release matches: "));
}

void TestSealTool::checkReportsDifferences_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QByteArray>("report"); // standard output of --check

    const QStringList tree { "a.txt=hello", "sub/b=1234567890", "sub/empty/" };
    QTest::newRow("whole") << tree << QStringList() << QByteArray("sealed release matches: 2 files\n");
    QTest::newRow("hidden, system and own entries are not part of it")
            << tree << QStringList { ".hidden=1", ".qu-p1=1", "sub/.qu-lock=1" }
            << QByteArray("sealed release matches: 2 files\n");
    QTest::newRow("truncated file") << tree << QStringList { "sub/b=123" } << QByteArray("differs: sub/b: size 3 of 10\n");
    QTest::newRow("changed byte") << tree << QStringList { "a.txt=hellO" } << QByteArray("differs: a.txt: content\n");
    QTest::newRow("extra file") << tree << QStringList { "sub/new file=1" } << QByteArray("unlisted: sub/new%20file\n");
    QTest::newRow("missing file") << tree << QStringList { "-sub/b" } << QByteArray("missing: sub/b\n");
    QTest::newRow("missing empty directory") << tree << QStringList { "-sub/empty" } << QByteArray("missing: sub/empty\n");
    QTest::newRow("file became a directory")
            << tree << QStringList { "-a.txt", "a.txt/x=1" }
            << QByteArray("differs: a.txt: a directory, sealed as a file\nunlisted: a.txt/x\n");
    QTest::newRow("several, by path") << tree << QStringList { "a.txt=", "-sub/b", "0=1" }
                                      << QByteArray("unlisted: 0\ndiffers: a.txt: size 0 of 5\nmissing: sub/b\n");
#ifndef Q_OS_WIN
    QTest::newRow("a name no seal holds") << tree << QStringList { "sub/a\\b=1" }
                                          << QByteArray("unlisted: sub/a\\b\n");
#endif
    QTest::newRow("link retargeted") << tree + QStringList { "l->a.txt" } << QStringList { "-l", "l->sub/b" }
                                     << QByteArray("differs: l: link to sub/b, sealed as a.txt\n");
    QTest::newRow("link became a file") << tree + QStringList { "l->a.txt" } << QStringList { "-l", "l=hello" }
                                        << QByteArray("differs: l: a file, sealed as a link\n");
}

void TestSealTool::checkReportsDifferences()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, changes);
    QFETCH(QByteArray, report);
    TREEUTIL_SKIP_WITHOUT_LINKS(tree);
    QTemporaryDir root;
    QVERIFY(treeutil::build(root.path(), tree));
    QCOMPARE(seal({ root.path() }).code, 0);
    QVERIFY(change(root.path(), changes));
    const Run run = seal({ "--check", root.path() });
    QCOMPARE(run.out, report);
    QCOMPARE(run.code, report.startsWith("sealed release matches: ") ? 0 : 1);
}

void TestSealTool::badInputWritesNothing_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // on standard error; standard output with exit 0

    const QStringList rel { "rel/a=1", "rel/d/b=2" };
    QTest::newRow("help") << rel << QStringList { "--help" } << 0 << "Usage: quillmoor-seal";
    QTest::newRow("no directory") << rel << QStringList() << 2 << "which directory?";
    QTest::newRow("unknown option") << rel << QStringList { "--seal", "ROOT/rel" } << 2 << "unknown option --seal";
    QTest::newRow("two directories") << rel << QStringList { "ROOT/rel", "ROOT/rel" } << 2 << "one directory only";
    QTest::newRow("version without a value") << rel << QStringList { "ROOT/rel", "--version" } << 2 << "needs a value";
    QTest::newRow("empty version") << rel << QStringList { "--version", "", "ROOT/rel" } << 2 << "not empty";
    QTest::newRow("version twice") << rel << QStringList { "--version", "1", "--version", "2", "ROOT/rel" } << 2
                                   << "--version given twice";
    QTest::newRow("check and more") << rel << QStringList { "--check", "ROOT/rel", "--version", "1" } << 2
                                    << "--check takes the directory alone";
    QTest::newRow("remove outside the tree") << rel << QStringList { "--remove", "../x", "ROOT/rel" } << 2
                                             << "--remove ../x: a \"..\" component";
    QTest::newRow("remove absolute") << rel << QStringList { "--remove", "/etc/passwd", "ROOT/rel" } << 2
                                     << "an absolute path";
    QTest::newRow("remove an own name") << rel << QStringList { "--remove", "d/.qu-lock", "ROOT/rel" } << 2
                                        << "a name of the updater's own (.qu-lock)";
    QTest::newRow("remove the seal") << rel << QStringList { "--remove", ".qu-release", "ROOT/rel" } << 2
                                     << "a name of the updater's own (.qu-release)";
    QTest::newRow("remove a staged directory") << rel << QStringList { "--remove", "d", "ROOT/rel" } << 2
                                               << "d: the release stages a directory there; it cannot also remove it";
    QTest::newRow("remove inside a staged file") << rel << QStringList { "--remove", "a/x", "ROOT/rel" } << 2
                                                 << "a/x: inside a, which the release stages as a file";
    QTest::newRow("no such directory") << rel << QStringList { "ROOT/none" } << 1 << "none: no such directory";
    QTest::newRow("not a directory") << rel << QStringList { "ROOT/rel/a" } << 1 << "a: not a directory";
    QTest::newRow("no such previous") << rel << QStringList { "--previous", "ROOT/none", "ROOT/rel" } << 1
                                      << "none: no such directory";
    QTest::newRow("check without a seal") << rel << QStringList { "--check", "ROOT/rel" } << 1 << "no seal (.qu-release)";
    QTest::newRow("check a torn seal") << rel + QStringList { "rel/.qu-release=quillmoor-seal 1\ndir d" }
                                       << QStringList { "--check", "ROOT/rel" } << 1
                                       << "a damaged seal: line 2: no line end: the seal was cut short";
#ifndef Q_OS_WIN
    QTest::newRow("unreadable file") << rel + QStringList { "rel/d/secret=3" } << QStringList { "ROOT/rel" } << 1
                                     << "secret: cannot read it: Permission denied";
    QTest::newRow("name with a backslash") << rel + QStringList { "rel/d/a\\b=1" } << QStringList { "ROOT/rel" } << 1
                                           << "cannot be sealed: a backslash";
#endif
}

void TestSealTool::badInputWritesNothing()
{
    QFETCH(QStringList, layout);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    QTemporaryDir root;
    QVERIFY(treeutil::build(root.path(), layout));
    const bool unreadable = !layout.filter("secret").isEmpty();
#ifndef Q_OS_WIN
    if (unreadable) {
        // Root reads every file: the tool runs as nobody, who may read all but the secret.
        QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(root.path() + "/rel/d/secret").constData(), 0) == 0);
        QVERIFY(::chmod(QFile::encodeName(root.path() + "/rel").constData(), 0777) == 0);
    }
#endif
    const QStringList before = treeutil::read(root.path());
    const Run run = seal(withRoot(args, root.path()), unreadable);
    QCOMPARE(run.code, code);
    if (code == 0) {
        QVERIFY2(run.out.contains(message.toUtf8()), run.out.constData());
    } else {
        QVERIFY2(run.err.startsWith("quillmoor-seal: ") && run.err.contains(message.toUtf8()), run.err.constData());
        QCOMPARE(run.out, QByteArray());
    }
    QCOMPARE(treeutil::read(root.path()), before);
}

QTEST_MAIN(TestSealTool)
#include "tst_seal_tool.moc"
