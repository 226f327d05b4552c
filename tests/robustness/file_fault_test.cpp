// The solve must complete, with the same bits as an undisturbed call,
// whatever is at the places its two files go: the parameter dump
// ("simworld.log" in the current directory for the export, dump_path for
// the C API) and the progress log (progress_log_path).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "robustness/robustness_support.h"

namespace {

// The model is built on the first call and the same object is handed out from then on, so the
// baselines and the disturbed calls solve identical input and can differ only through their
// surroundings.
const HostModel& faultModel() {
    static const HostModel host = richModel(4, 1);
    return host;
}

// Solved once, in an ordinary writable scratch directory, and kept for both export tests. The
// order of the two objects matters: InDirectory is destroyed first, so the process has left the
// directory before ScratchDir removes it.
const Results& exportBaseline() {
    static const Results r = [] {
        ScratchDir dir;
        InDirectory in(dir.path);
        return solveThroughExport(faultModel());
    }();
    return r;
}

// Default options except for one thread. The cases below set the same thread count, so the file
// paths are the only difference between their options and these.
const Results& apiBaseline() {
    static const Results r = [] {
        durables_options o;
        durables_default_options(&o);
        o.threads = 1;
        return solveThroughApi(faultModel(), &o);
    }();
    return r;
}

// Uses lstat, so a link to a FIFO does not count. After a solve this shows that the FIFO is still
// there and was not replaced by a regular file.
bool isFifo(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// rmdir succeeds only on an empty directory, so it doubles as the test that nothing was created
// inside. The mkdir then puts a directory back at the path; a failure at any step gives false.
bool isEmptyDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) == 0 &&
           ::mkdir(path.c_str(), 0700) == 0;
}

bool runningAsRoot() { return ::geteuid() == 0; }

constexpr const char* rootSkip =
    "running as root: directory permissions do not stop root from creating files, so the absence of the "
    "file cannot be checked here (the outputs were checked)";

// Each case sets up one obstacle, runs the export with that directory as the current one, and
// compares the result with the undisturbed baseline. The place is then inspected to see that the
// obstacle itself survived.
TEST(FileFaults, ExportCompletesWhateverTheCurrentDirectoryHolds) {
    ASSERT_EQ(exportBaseline().status, 0);
    const struct {
        const char* name;
        // Prepares the scratch directory (or leaves it) and returns the
        // directory to run the export in.
        std::string (*prepare)(const ScratchDir&);
        // Called once the original current directory is back, but while the scratch directory
        // still exists.
        bool (*after)(const ScratchDir&);
    } cases[] = {
        {"simworld.log links to /dev/full, a full disk",
         [](const ScratchDir& d) {
             // /dev/full can be opened for writing, but the writes fail with ENOSPC. The error
             // therefore turns up only when data is written or flushed, not at the open.
             EXPECT_EQ(::symlink("/dev/full", (d / "simworld.log").c_str()), 0);
             return d.path;
         },
         [](const ScratchDir& d) { return isSymlink(d / "simworld.log"); }},
        {"simworld.log is a FIFO that no one reads",
         [](const ScratchDir& d) {
             // A blocking open of a FIFO for writing waits until some process opens it for
             // reading. None does here, so an export that opened it that way would hang until
             // HangGuard ends the process.
             EXPECT_EQ(::mkfifo((d / "simworld.log").c_str(), 0600), 0);
             return d.path;
         },
         [](const ScratchDir& d) { return isFifo(d / "simworld.log"); }},
        {"simworld.log is a directory",
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkdir((d / "simworld.log").c_str(), 0700), 0);
             return d.path;
         },
         [](const ScratchDir& d) { return isEmptyDirectory(d / "simworld.log"); }},
        {"the current directory has been deleted (no user can create files in it)",
         [](const ScratchDir& d) {
             // Only created at this point. It is removed further down, after the process has
             // entered it, because InDirectory aborts if it cannot change into the directory.
             EXPECT_EQ(::mkdir((d / "gone").c_str(), 0700), 0);
             return d / "gone";
         },
         [](const ScratchDir& d) { return !pathExists(d / "gone"); }},
        {"the current directory is /proc, where no file can be created",
         [](const ScratchDir&) { return std::string("/proc"); },
         [](const ScratchDir&) { return !pathExists("/proc/simworld.log"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string where = c.prepare(dir);
        if (where == "/proc" && !pathExists("/proc/self")) continue;  // no procfs mounted here
        // Declared outside the inner block so that the checks run after the block has ended, when
        // the guard is disarmed and the original current directory is restored, in that order.
        Results r;
        {
            InDirectory in(where);
            if (where == dir / "gone") {
                // Removing the directory the process stands in is allowed on Linux; afterwards no
                // file can be created through a relative path. InDirectory can still get back,
                // since it kept the old directory as an absolute path.
                ASSERT_EQ(::rmdir(where.c_str()), 0);
            }
            HangGuard guard(c.name);
            r = solveThroughExport(faultModel());
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameResults(r, exportBaseline()));
        EXPECT_TRUE(c.after(dir));
    }
}

TEST(FileFaults, ExportCompletesInAReadOnlyCurrentDirectory) {
    ScratchDir dir;
    // Mode 0500 leaves read and search permission but no write permission, so the process can
    // enter the directory but an ordinary user cannot create a file in it.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0500), 0);
    Results r;
    {
        InDirectory in(dir.path);
        r = solveThroughExport(faultModel());
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(sameResults(r, exportBaseline()));
    // The skip returns from the test at once. It stands after the status and result checks so that
    // root loses only the check for the missing file.
    if (runningAsRoot()) GTEST_SKIP() << rootSkip;
    EXPECT_FALSE(pathExists(dir / "simworld.log"));
}

// Selects the option that receives the case's path; the other one keeps its default.
enum class Which { dump, progress };

TEST(FileFaults, ApiCompletesWhateverIsAtTheFilePaths) {
    ASSERT_EQ(apiBaseline().status, DURABLES_OK);
    const struct {
        const char* name;
        Which which;
        std::string (*prepare)(const ScratchDir&);  // returns the path to pass
        bool (*after)(const ScratchDir&, const std::string& path);
    } cases[] = {
        // Controls: an ordinary path is written, so the cases below are not vacuous.
        {"dump to a new file", Which::dump, [](const ScratchDir& d) { return d / "dump.log"; },
         [](const ScratchDir&, const std::string& p) { return readFile(p).rfind("Cdec (length: 15)", 0) == 0; }},
        {"progress to a new file", Which::progress, [](const ScratchDir& d) { return d / "progress.log"; },
         [](const ScratchDir&, const std::string& p) {
             // Searching backwards from position 0 can match only at the very start, so this is a
             // prefix test. A missing or empty file reads as an empty string and fails it.
             return readFile(p).rfind("getDecisionRules is beginning now\n", 0) == 0;
         }},
        // A full disk.
        {"dump to /dev/full", Which::dump, [](const ScratchDir&) { return std::string("/dev/full"); },
         [](const ScratchDir&, const std::string&) { return true; }},
        {"progress to /dev/full", Which::progress, [](const ScratchDir&) { return std::string("/dev/full"); },
         [](const ScratchDir&, const std::string&) { return true; }},
        // A directory that does not exist.
        {"dump into a missing directory", Which::dump, [](const ScratchDir& d) { return d / "missing/dump.log"; },
         [](const ScratchDir& d, const std::string&) { return !pathExists(d / "missing"); }},
        {"progress into a missing directory", Which::progress,
         [](const ScratchDir& d) { return d / "missing/progress.log"; },
         [](const ScratchDir& d, const std::string&) { return !pathExists(d / "missing"); }},
        // Something other than a file at the path.
        {"dump path is a directory", Which::dump,
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
             return d / "dir";
         },
         [](const ScratchDir&, const std::string& p) { return isEmptyDirectory(p); }},
        {"progress path is a directory", Which::progress,
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
             return d / "dir";
         },
         [](const ScratchDir&, const std::string& p) { return isEmptyDirectory(p); }},
        {"dump path is a FIFO that no one reads", Which::dump,
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
             return d / "fifo";
         },
         [](const ScratchDir&, const std::string& p) { return isFifo(p); }},
        {"progress path is a FIFO that no one reads", Which::progress,
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
             return d / "fifo";
         },
         [](const ScratchDir&, const std::string& p) { return isFifo(p); }},
        // The progress log is never written through a symbolic link.
        {"progress path is a link to a file", Which::progress,
         [](const ScratchDir& d) {
             {
                 // The link's target gets known contents, so that truncating, overwriting or
                 // appending through the link would show afterwards.
                 std::FILE* f = std::fopen((d / "precious").c_str(), "w");
                 std::fputs("precious\n", f);
                 std::fclose(f);
             }
             EXPECT_EQ(::symlink((d / "precious").c_str(), (d / "link").c_str()), 0);
             return d / "link";
         },
         [](const ScratchDir& d, const std::string& p) {
             // Both halves are needed: replacing the link by a new file would leave the target
             // intact, and writing through the link would leave the link in place.
             return isSymlink(p) && readFile(d / "precious") == "precious\n";
         }},
        {"progress path is a link to nothing", Which::progress,
         [](const ScratchDir& d) {
             // Opening a dangling link with permission to create makes the target file, so a
             // target that exists afterwards would reveal a write through the link.
             EXPECT_EQ(::symlink((d / "target").c_str(), (d / "link").c_str()), 0);
             return d / "link";
         },
         [](const ScratchDir& d, const std::string& p) { return isSymlink(p) && !pathExists(d / "target"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The options store only the pointer from c_str(), so this string has to stay alive and
        // unchanged until the solve returns.
        const std::string path = c.prepare(dir);
        durables_options o;
        durables_default_options(&o);
        o.threads = 1;
        (c.which == Which::dump ? o.dump_path : o.progress_log_path) = path.c_str();
        Results r;
        {
            HangGuard guard(c.name);
            r = solveThroughApi(faultModel(), &o);
        }
        EXPECT_EQ(r.status, DURABLES_OK);
        EXPECT_TRUE(sameResults(r, apiBaseline()));
        EXPECT_TRUE(c.after(dir, path));
    }
}

TEST(FileFaults, ApiCompletesWithBothFilesInAReadOnlyDirectory) {
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0500), 0);
    // Named strings rather than temporaries, because the options below point into them during the
    // solve.
    const std::string dump = dir / "dump.log", progress = dir / "progress.log";
    durables_options o;
    durables_default_options(&o);
    o.threads = 1;
    o.dump_path = dump.c_str();
    o.progress_log_path = progress.c_str();
    const Results r = solveThroughApi(faultModel(), &o);
    EXPECT_EQ(r.status, DURABLES_OK);
    EXPECT_TRUE(sameResults(r, apiBaseline()));
    if (runningAsRoot()) GTEST_SKIP() << rootSkip;
    EXPECT_FALSE(pathExists(dump));
    EXPECT_FALSE(pathExists(progress));
}

}  // namespace
