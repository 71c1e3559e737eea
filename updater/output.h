// Standard output and standard error as the updater writes them: a caller that captures
// them and reads only after the updater has exited (or never) must not hold up the update.
#ifndef QUILLMOOR_UPDATER_OUTPUT_H
#define QUILLMOOR_UPDATER_OUTPUT_H

#include <QByteArray>

namespace output {

enum class Stream { Out, Err };

// Writes `bytes` to the stream without ever waiting for it. What the stream cannot take at
// once (a full pipe nobody reads) stays in memory, in order, and goes out with later writes
// as room appears; what is still waiting when the program exits is lost. A stream that is
// closed or missing takes nothing.
//
// Err takes text in UTF-8; on Windows a console is given it as text (UTF-16).
void write(Stream stream, const QByteArray &bytes);

// Looks at the standard streams as the program starts, before it opens anything: a stream
// the process was started without is never written later, whatever then comes to stand
// where it would be (on POSIX a closed descriptor is given /dev/null, so that no file the
// updater opens later takes its number and receives the output, Qt's messages included).
void claimStreams();

// True where the process was given the stream: on Windows a pipe, a file or a console (a
// program started from the desktop has none); on POSIX an open descriptor.
bool isPresent(Stream stream);

} // namespace output

#endif // QUILLMOOR_UPDATER_OUTPUT_H
