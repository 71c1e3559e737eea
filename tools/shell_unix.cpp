// Shell launch where there is no Windows shell: executables are started as detached
// processes, any other file is handed to the desktop's default application.
#include "tools.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The text as given, unit for unit: a lone surrogate stays what it is.
QString fromShellText(const ShellChar *text)
{
    if (!text)
        return QString();
    return QString(reinterpret_cast<const QChar *>(text), int(std::char_traits<char16_t>::length(text)));
}

// The bytes a name stands for: UTF-8, except that a lone surrogate U+DC80..U+DCFF is the
// byte it holds (how a name that is not UTF-8 is carried as text; tools.h).
QByteArray nativeBytes(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (int i = 0; i < int(text.size()); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0xDC80 && c <= 0xDCFF)
            bytes += char(c - 0xDC00);
        else if (QChar::isHighSurrogate(c) && i + 1 < int(text.size()) && text[i + 1].isLowSurrogate())
            bytes += text.mid(i++, 2).toUtf8();
        else
            bytes += QString(QChar(c)).toUtf8();
    }
    return bytes;
}

void *reap(void *child)
{
    ::waitpid(pid_t(reinterpret_cast<intptr_t>(child)), nullptr, 0);
    return nullptr;
}

// Collects the started program when it ends, so that one that quits before its launcher does
// leaves no zombie behind. Where no thread can be had (a limit on processes), the launcher's
// exit does that.
void reapWhenDone(pid_t child)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    pthread_create(&thread, &attributes, reap, reinterpret_cast<void *>(intptr_t(child)));
    pthread_attr_destroy(&attributes);
}

// Starts `program` in one process, with no intermediate that would take a second process
// slot, in a session of its own (away from the launcher's terminal and its signals), in
// `directory` where one is given. 0, or the error that kept it from running: posix_spawn
// reports the exec's own failure too, so a program it says was started did start.
int spawnDetached(const QByteArray &program, const QList<QByteArray> &arguments, const QByteArray &directory)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    int error = posix_spawnattr_init(&attributes);
    if (error)
        return error;
    error = posix_spawn_file_actions_init(&actions);
    if (error) {
        posix_spawnattr_destroy(&attributes);
        return error;
    }
    // The program gets the signal dispositions a program expects, not the launcher's (an
    // updater ignores SIGPIPE), and no blocked signals.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP; // at least out of the launcher's process group
#endif
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    posix_spawnattr_setflags(&attributes, flags);
    if (!directory.isNull())
        error = posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    pid_t child = 0;
    if (!error) {
        // EAGAIN is a limit on processes. A thread that has just ended still counts for a
        // moment after it was joined, so the slot it frees is waited for, up to 200 ms.
        const timespec pause { 0, 10 * 1000 * 1000 };
        const auto spawn = [&] {
            return posix_spawn(&child, program.constData(), &actions, &attributes, argv.data(), environ);
        };
        for (int tries = 1; (error = spawn()) == EAGAIN && tries < 20; ++tries)
            nanosleep(&pause, nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!error)
        reapWhenDone(child);
    return error;
}

// Splits parameters into arguments the way a POSIX shell does, without any expansion:
// blanks separate, '...' is literal, "..." keeps blanks and lets a backslash escape
// \ " $ ` and a line break, and a backslash outside quotes escapes the next character.
QStringList splitParameters(const QString &text)
{
    QStringList arguments;
    QString current;
    bool inArgument = false;
    enum { Plain, Single, Double } quote = Plain;
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        switch (quote) {
        case Single:
            if (ch == QLatin1Char('\''))
                quote = Plain;
            else
                current += ch;
            break;
        case Double:
            if (ch == QLatin1Char('"')) {
                quote = Plain;
            } else if (ch == QLatin1Char('\\') && i + 1 < text.size()
                       && QStringLiteral("\\\"$`\n").contains(text.at(i + 1))) {
                current += text.at(++i);
            } else {
                current += ch;
            }
            break;
        case Plain:
            if (ch == QLatin1Char(' ') || ch == QLatin1Char('\t') || ch == QLatin1Char('\n')) {
                if (inArgument)
                    arguments << current;
                current.clear();
                inArgument = false;
                continue;
            }
            inArgument = true;
            if (ch == QLatin1Char('\''))
                quote = Single;
            else if (ch == QLatin1Char('"'))
                quote = Double;
            else if (ch == QLatin1Char('\\') && i + 1 < text.size())
                current += text.at(++i);
            else
                current += ch;
            break;
        }
    }
    if (inArgument)
        arguments << current;
    return arguments;
}

} // namespace

bool isWindowsVista()
{
    // No elevation prompt exists here to ask for.
    return false;
}

int shellExecuteFile(ShellWindow window, const ShellChar *file, const ShellChar *parameters,
                     const ShellChar *directory)
{
    Q_UNUSED(window);
    const QString path = fromShellText(file);
    QByteArray program = nativeBytes(path);
    struct stat st;
    if (program.isEmpty()) {
        errno = ENOENT;
        return 0;
    }
    if (::stat(program.constData(), &st) != 0)
        return 0;

    if (S_ISREG(st.st_mode) && ::access(program.constData(), X_OK) == 0) {
        QList<QByteArray> arguments;
        for (const QString &argument : splitParameters(fromShellText(parameters)))
            arguments << nativeBytes(argument);
        // The name is used as it is, so the program finds it as its argv[0]: a relative one
        // from the working directory, whose name is never decoded (that would lose a byte
        // that is not UTF-8). A bare name must not be looked up in PATH. Only where the
        // program is to start elsewhere is a relative name made absolute first.
        if (!program.startsWith('/')) {
            if (directory) {
                std::string current(4096, '\0');
                while (!::getcwd(&current[0], current.size())) {
                    if (errno != ERANGE)
                        return 0;
                    current.resize(current.size() * 2);
                }
                program = QByteArray(current.c_str()) + '/' + program;
            } else if (!program.contains('/')) {
                program = "./" + program;
            }
        }
        const QByteArray where = directory ? nativeBytes(fromShellText(directory)) : QByteArray();
        const int error = spawnDetached(program, arguments, where);
        errno = error;
        return error == 0 ? 1 : 0;
    }
    errno = 0; // the desktop says no more than whether it took the file
    const QFileInfo info(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())) ? 1 : 0;
}
