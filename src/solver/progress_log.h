#pragma once

#include <mutex>
#include <string>

// The progress log: one file that every solve appends to, opened, written
// and closed around each group of lines. A file that cannot be opened or
// written is skipped without report. Groups from overlapping calls never
// interleave.
class ProgressLog {
public:
    void appendGroup(const char* path, const std::string& text);

private:
    std::mutex mutex;
};

extern ProgressLog progressLog;

// The fixed place of the progress log on this platform.
const char* defaultProgressLogPath();

// Local wall-clock time of day as "HH:MM:SS".
std::string timeOfDay();
