#include "runtime/progress_log.h"

#include <ctime>

#if defined(_WIN32)
#include <fstream>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

ProgressLog progressLog;

namespace {

std::mutex dumpMutex;

#if !defined(_WIN32)
// Opens path for writing without blocking: a FIFO without a reader would
// block a plain open for ever, so the open is non-blocking, and whatever is
// not a regular file or a character device is closed again. -1: skip.
int openForWriting(const char* path, int flags) {
    const int fd = ::open(path, flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

// Writes all of text, or stops at the first failure (a full disk).
void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
    }
}
#endif

}  // namespace

const char* defaultProgressLogPath() {
#if defined(_WIN32)
    return "C:\\Temp\\tolvaneDP.log";
#else
    return "/tmp/tolvaneDP.log";
#endif
}

void ProgressLog::appendGroup(const char* path, const std::string& text) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
#if defined(_WIN32)
    std::ofstream file(path, std::ios::out | std::ios::app);
    if (!file) return;
    file << text;
    file.close();
#else
    // A fixed name in a directory every user can write: never follow a
    // symbolic link planted there.
    const int fd = openForWriting(path, O_APPEND | O_CREAT | O_NOFOLLOW);
    if (fd < 0) return;
    writeAll(fd, text);
    ::close(fd);
#endif
}

void replaceFile(const char* path, const std::string& text) {
    if (path == nullptr) return;
    // Truncating and writing are one step for the other calls: two dumps to
    // one path can no longer leave the tail of the longer behind the shorter.
    std::lock_guard<std::mutex> lock(dumpMutex);
#if defined(_WIN32)
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file) return;
    file << text;
    file.close();
#else
    const int fd = openForWriting(path, O_CREAT | O_TRUNC);
    if (fd < 0) return;
    writeAll(fd, text);
    ::close(fd);
#endif
}

std::string timeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buffer[16];
    if (std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local) != 8) return "00:00:00";
    return buffer;
}
