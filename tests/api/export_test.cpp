/*
 * Runs the exported solver in process and through a separate host program, and checks its results,
 * its status codes and the parameter dump "simworld.log". Each test works in its own temporary
 * directory, because the dump is written to the current one. A refused call returns the number of
 * the offending argument, leaves the result buffers at NaN and writes no dump. Accepted calls are
 * compared bit for bit with a direct solve.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "entry/test_models.h"

namespace {

// Reads in binary mode so the bytes arrive unchanged. A file that can't be opened gives an empty
// string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// lstat looks at the name itself, so even a symbolic link with no target counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Sizes are compared first, since memcmp reads the same length from both. Empty vectors skip
// memcmp, as their data() may be null.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Runs each test in a fresh current directory, where "simworld.log" lands.
struct ExportTest : testing::Test {
    // home is the directory to return to, and dir the temporary one that is deleted.
    std::string dir, home;
    void SetUp() override {
        char cwd[4096];
        home = ::getcwd(cwd, sizeof cwd);
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string that ends in them.
        // The directory change that follows affects the whole process, so these tests can't run
        // side by side in threads.
        std::string pattern = std::string(testing::TempDir()) + "durables-export-XXXXXX";
        dir = ::mkdtemp(pattern.data());
        ASSERT_EQ(::chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        // The process must leave the directory before it is removed, and the next test's SetUp
        // records this directory as its home.
        ASSERT_EQ(::chdir(home.c_str()), 0);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST_F(ExportTest, CompleteCallWritesEveryElementAndTheDump) {
    const HostModel host = richModel(6, 1);
    const Results r = solveThroughExport(host);
    EXPECT_EQ(r.status, 0);
    // Elements that are not written stay NaN, as the refusal tests show, so the absence of NaN
    // means each one was filled.
    for (double v : r.value) EXPECT_FALSE(std::isnan(v));
    for (double v : r.crule) EXPECT_FALSE(std::isnan(v));
    for (double v : r.irule) EXPECT_FALSE(std::isnan(v));
    std::ostringstream dump;
    host.model().printParameters(dump);
    // The expected text comes from the model's own printParameters, so the dump must match it byte
    // for byte.
    EXPECT_EQ(readFile("simworld.log"), dump.str());

    // A second call replaces the dump.
    const HostModel other = twoPeriodModel();
    EXPECT_EQ(solveThroughExport(other).status, 0);
    std::ostringstream second;
    other.model().printParameters(second);
    EXPECT_EQ(readFile("simworld.log"), second.str());
}

TEST_F(ExportTest, ConversionsTruncate) {
    HostModel host = richModel(5, 1);
    const Results base = solveThroughExport(host);
    Results r;
    EXPECT_EQ(exportStatusWith(host, 15, 1.9, &r), 0);  // window 1.9 is 1
    EXPECT_TRUE(sameBits(r.value, base.value));
    host.IdecZeroIndex = 4.5;  // minus 1, then truncated: index 3, as 4.0 gives
    EXPECT_TRUE(sameBits(solveThroughExport(host).value, base.value));
    HostModel longer = richModel(5, 1);
    // Only the count limits what is read: 5.9 truncates to 5, so the sixth time state must have no
    // effect. The comparison is cut to the base length because the longer host's buffers are
    // larger.
    longer.Tstates.push_back(99);  // a count of 5.9 reads only five values
    EXPECT_EQ(exportStatusWith(longer, 2, 5.9, &r), 0);
    EXPECT_TRUE(
        sameBits(std::vector<double>(r.value.begin(), r.value.begin() + std::ptrdiff_t(base.value.size())),
                 base.value));
}

TEST_F(ExportTest, InvalidArgumentsAreRefusedBeforeAnythingIsTouched) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // Conversion comes first for counts, so 0.5 is refused as a count of 0, while 3e9 is too large
    // for a 32-bit int. NaN and infinities have no integer value and must be caught before they
    // are converted.
    const struct {
        int argument;
        double value;
    } cases[] = {
        {2, 0},    {2, nan},  {2, -1},   {2, 3e9},   {4, 0.5},   {6, inf},  {8, 0},   {10, -0.0 - 1},
        {12, 0},   {14, 0},   {26, -1},  {26, nan},  {15, -1},   {16, nan}, {17, -2}, {18, -inf},
        {19, 0.5 - 0.6},      {19, 9.5}, {19, nan},  {24, 2e6},  {27, nan}, {35, -1.5e6}, {35, inf},
    };
    const HostModel host = richModel(4, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "argument " << c.argument << " = " << c.value);
        Results r;
        // The status of a refused call is the position of the argument at fault.
        EXPECT_EQ(exportStatusWith(host, c.argument, c.value, &r), c.argument);
        for (double v : r.value) ASSERT_TRUE(std::isnan(v));
        for (double v : r.crule) ASSERT_TRUE(std::isnan(v));
        EXPECT_FALSE(exists("simworld.log"));
    }
}

TEST_F(ExportTest, InvalidVectorsAndSizes) {
    // Each case spoils one vector and expects that vector's own argument number: 1 for Tstates, 3
    // for Astates, 5 for Sstates and 9 for Cdec.
    const struct {
        const char* name;
        void (*change)(HostModel&);
        int argument;
    } cases[] = {
        {"unsorted assets", [](HostModel& m) { std::swap(m.Astates[2], m.Astates[3]); }, 3},
        {"assets with NaN", [](HostModel& m) { m.Astates[0] = std::nan(""); }, 3},
        {"unsorted stocks", [](HostModel& m) { m.Sstates[5] = -1; }, 5},
        {"unsorted consumption", [](HostModel& m) { m.Cdec[0] = 100; }, 9},
        // One ulp below the element before: the order is checked to the last bit.
        {"assets one ulp lower", [](HostModel& m) { m.Astates[5] = std::nextafter(m.Astates[4], -HUGE_VAL); }, 3},
        {"stocks one ulp lower", [](HostModel& m) { m.Sstates[3] = std::nextafter(m.Sstates[2], -HUGE_VAL); }, 5},
        {"consumption one ulp lower", [](HostModel& m) { m.Cdec[7] = std::nextafter(m.Cdec[6], -HUGE_VAL); }, 9},
        {"time state too large", [](HostModel& m) { m.Tstates[1] = 1e7; }, 1},
        {"time state infinite", [](HostModel& m) { m.Tstates[0] = -std::numeric_limits<double>::infinity(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostModel host = richModel(4, 1);
        c.change(host);
        const Results r = solveThroughExport(host);
        EXPECT_EQ(r.status, c.argument);
        EXPECT_TRUE(std::isnan(r.value[0]));
    }
    // Element counts above 2^31 - 1, reported on the count that names the buffer.
    HostModel big = twoPeriodModel();
    // The vectors are far shorter than the claimed counts, so the sizes must be rejected before
    // the vectors are read to that length.
    EXPECT_EQ(exportStatusWith(big, 2, 1e9), 4);
    EXPECT_EQ(exportStatusWith(big, 8, 50000), 8);
    EXPECT_EQ(exportStatusWith(big, 14, 1e9), 14);
    EXPECT_FALSE(exists("simworld.log"));
    // Equal neighbours are allowed.
    HostModel flat = richModel(4, 1);
    // The order test is not strict: a repeated grid point passes, while one a single ulp lower is
    // refused above.
    flat.Astates[1] = flat.Astates[0];
    EXPECT_EQ(solveThroughExport(flat).status, 0);
}

TEST_F(ExportTest, InvalidCallWritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    // The message gives the host's numbering, which starts at 1. With a single investment only the
    // value 1 is valid.
    EXPECT_EQ(exportStatusWith(twoPeriodModel(), 19, 7), 19);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "getDecisionRulesGAUSS: argument 19 (IdecZeroIndex) = 7 is invalid: it must lie between 1 and "
              "numIdecs (1)\n");
}

TEST_F(ExportTest, DumpIsOnDiskBeforeTheSolve) {
    // The host's current directory may be unwritable: the solve still runs.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    const Results r = solveThroughExport(twoPeriodModel());
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(r.status, 0);
    // Root ignores permission bits and would still create the dump, so its absence is checked for
    // other users only.
    if (::geteuid() != 0) {
        EXPECT_FALSE(exists("simworld.log"));
    }
    // With the directory writable again the dump succeeds, and the results must not depend on
    // whether it did.
    EXPECT_TRUE(sameBits(r.value, solveThroughExport(twoPeriodModel()).value));
}

TEST_F(ExportTest, HostRunsAnArgumentsFileEndToEnd) {
    const HostModel host = richModel(5, 1);
    {
        // The enclosing braces close the stream, which flushes the file before the host program
        // opens it.
        std::ofstream args("model.args");
        args << host.argsText();
    }
    ASSERT_EQ(::mkdir("out", 0700), 0);
    const std::string command =
        std::string(DURABLES_FFI_HOST) + " " + DURABLES_EXPORT_LIBRARY + " model.args out --csv 2>host.err";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile("host.err");
    const Results direct = solveThroughExport(host);
    // Reads a result file as bare doubles in the machine's byte order, with no header. The size is
    // divided by 8, so leftover bytes at the end would be dropped.
    auto raw = [](const std::string& path) {
        const std::string bytes = readFile(path);
        std::vector<double> v(bytes.size() / 8);
        std::memcpy(v.data(), bytes.data(), v.size() * 8);
        return v;
    };
    EXPECT_TRUE(sameBits(raw("out/value.bin"), direct.value));
    EXPECT_TRUE(sameBits(raw("out/crule.bin"), direct.crule));
    EXPECT_TRUE(sameBits(raw("out/irule.bin"), direct.irule));
    const std::string csv = readFile("out/crule.csv");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The first row has all four indices at 0.
    EXPECT_EQ(csv.rfind("a,s,p,t,value\n0,0,0,0,", 0), 0u);
    EXPECT_TRUE(exists("simworld.log"));

    // Names out of order, and an invalid call, are reported with their statuses.
    {
        std::ofstream bad("bad.args");
        bad << "numTstates: 2\n";
    }
    // system returns a wait status from which WEXITSTATUS takes the exit code. Code 2 stands for
    // an arguments file the host can't use, and code 3 below for a call the library refuses.
    EXPECT_EQ(WEXITSTATUS(std::system((std::string(DURABLES_FFI_HOST) + " " + DURABLES_EXPORT_LIBRARY +
                                       " bad.args out 2>/dev/null")
                                          .c_str())),
              2);
    HostModel invalid = host;
    // The file written from this host is well formed, so the fault is found by the library and not
    // by the host's parser.
    invalid.cWindowUp = -1;
    {
        std::ofstream args("invalid.args");
        args << invalid.argsText();
    }
    EXPECT_EQ(WEXITSTATUS(std::system((std::string(DURABLES_FFI_HOST) + " " + DURABLES_EXPORT_LIBRARY +
                                       " invalid.args out 2>/dev/null")
                                          .c_str())),
              3);
}

TEST_F(ExportTest, ExamplesSolve) {
    for (const char* name : {"two_period.args", "small.args", "infeasible.args"}) {
        SCOPED_TRACE(name);
        const std::string command = std::string(DURABLES_FFI_HOST) + " " + DURABLES_EXPORT_LIBRARY + " " +
                                    DURABLES_EXAMPLES_DIR + "/" + name + " . 2>host.err";
        // The infeasible example must exit with 0 as well: states without a feasible choice are a
        // result, not an error.
        EXPECT_EQ(std::system(command.c_str()), 0) << readFile("host.err");
    }
}

}  // namespace
