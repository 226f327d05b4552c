#pragma once

#include <mutex>
#include <string>

// The progress log: one file that every solve appends to, opened, written
// and closed around each group of lines. A file that cannot be opened or
// written is skipped without report. Groups from overlapping calls never
// interleave. The log, like the parameter dump, is only written as a regular
// file or a character device (such as /dev/null): anything else at the path,
// a FIFO above all, is skipped at once, so no call can hang on its files.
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

// Replaces the contents of the file at path with text (the parameter dump).
// Calls in one process are serialised, so the file ends up holding one
// call's whole text, never a mixture. A file that cannot be opened or
// written is skipped without report.
void replaceFile(const char* path, const std::string& text);
