// How the transaction shares its work out over threads, and how a phase run on several
// threads keeps the first of its failures.
#ifndef QUILLMOOR_INSTALL_PARALLEL_H
#define QUILLMOOR_INSTALL_PARALLEL_H

#include "install_sys.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace install {

// Up to `threads` threads, each taking `run` neighbouring items at a time (files of one
// directory, mostly).
struct Sharing
{
    size_t threads;
    size_t run;
};

// Work that keeps the processor busy: one thread per core, up to four, in long runs, so
// that two threads seldom make names in one directory at once (each waits for the
// directory's lock, which ext4 without a journal holds while it searches for a free inode).
inline Sharing computing()
{
    return { std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4), 256 };
}

// Work that mostly waits for the disk: freeing a file's blocks waits for the device to
// discard them, and the device takes many such requests at a time.
constexpr Sharing waiting { 16, 32 };
// The same, a directory at a time.
constexpr Sharing waitingDirs { 16, 1 };

// Runs work(first, end) over runs of 0 .. count - 1 as `sharing` says, on this thread and
// helpers. Where the system refuses a thread, the threads already running share the work:
// the result is the same, only slower.
template <typename Work>
void inParallel(size_t count, Sharing sharing, const Work &work)
{
    const size_t run = sharing.run;
    const size_t threads = std::clamp<size_t>(count / run, 1, sharing.threads);
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        for (size_t first; (first = next.fetch_add(run, std::memory_order_relaxed)) < count;)
            work(first, std::min(first + run, count));
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (size_t t = 1; t < threads; ++t) {
        if (sys::injectFault(sys::Op::Thread))
            break;
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error &) {
            break; // no more threads for this process (a limit on processes, say)
        }
    }
    worker();
    for (std::thread &helper : helpers)
        helper.join();
}

// The first failure, in item order, of work done on several threads: the item, where it
// failed and the system's error.
class FirstFailure
{
public:
    void record(size_t item, const QString &path, int error)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (item < m_item) {
            m_item = item;
            m_path = path;
            m_error = error;
        }
        m_failed.store(true, std::memory_order_relaxed);
    }
    // Whether any item has failed yet (for work that stops at the first failure).
    bool any() const { return m_failed.load(std::memory_order_relaxed); }
    size_t item() const { return m_item; }
    const QString &path() const { return m_path; }
    int error() const { return m_error; }

private:
    std::mutex m_lock;
    std::atomic<bool> m_failed{false};
    size_t m_item = size_t(-1);
    QString m_path;
    int m_error = 0;
};

} // namespace install

#endif // QUILLMOOR_INSTALL_PARALLEL_H
