/*
 * Appends groups of text to a log file under one mutex shared through the global logger, and
 * supplies the platform's default path and the time stamps that callers put into those groups.
 */
#include "solver/progress_log.h"

#include <ctime>

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

ProgressLog progressLog;

const char* defaultProgressLogPath() {
#if defined(_WIN32)
    return "C:\\Temp\\tolvaneDP.log";
#else
    return "/tmp/tolvaneDP.log";
#endif
}

void ProgressLog::appendGroup(const char* path, const std::string& text) {
    // A null path turns logging off before the lock is taken.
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
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = text.data();
    std::size_t left = text.size();
    // write may accept fewer bytes than asked, so the loop resumes after the part taken; an error
    // or zero ends it, leaving the group cut short.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
    }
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
