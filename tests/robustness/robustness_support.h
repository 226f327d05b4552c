#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "durables/durables.h"
#include "entry/test_models.h"

// The C API's view of a HostModel: counts from the vector sizes, every
// integer setting truncated, IdecZeroIndex counted from 0. The host must
// outlive the result (the vectors are pointed to, not copied).
durables_model apiModel(const HostModel& host);

// durables_solve into fresh buffers that start out as NaN.
Results solveThroughApi(const HostModel& host, const durables_options* options = nullptr);

// Every element of the two results has the same bits.
bool sameResults(const Results& a, const Results& b);

std::string readFile(const std::string& path);
bool pathExists(const std::string& path);  // lstat: a dangling link exists too
bool isSymlink(const std::string& path);

// A fresh directory under the test temp directory, removed with everything
// in it (after making it writable again) when the object goes.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Makes the scratch directory the current one for its lifetime, where the
// export writes "simworld.log".
struct InDirectory {
    std::string home;
    explicit InDirectory(const std::string& dir);
    ~InDirectory();
};

// Ends the process with a message when a call blocks for longer than a
// generous bound: a hang shows as a failure that names the case, not as a
// test run that never ends. Nothing is measured.
struct HangGuard {
    explicit HangGuard(const char* what);
    ~HangGuard();
};
