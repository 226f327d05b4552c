/*
 * Carries a HostModel through the C API and compares results bit by bit, with helpers that arrange
 * and inspect the file system around a solve. A model is first turned into a durables_model that
 * points into the host's vectors, then solved into buffers sized from the host. The directory and
 * hang guards change state of the whole process, namely the current directory, the alarm and its
 * signal handler, and undo it in their destructors. They therefore rely on being destroyed in
 * reverse order of creation, and two hang guards must not overlap.
 */
#include "robustness/robustness_support.h"

#include "model/model_fields.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

durables_model apiModel(const HostModel& s) {
    durables_model m;
    std::memset(&m, 0, sizeof m);
    auto count = [](const std::vector<double>& v) { return std::int64_t(v.size()); };
    auto whole = [](double x, FieldRule rule) {
        // For an index counted from one, the subtraction comes before the truncation: 3.7 gives
        // 2.7 and then 2, while 0.5 gives -0.5 and then 0, not -1.
        return std::int64_t(std::trunc(rule == FieldRule::indexFromOne ? x - 1.0 : x));
    };
    auto pointer = [](const std::vector<double>& v, FieldRule rule) {
        return v.empty() && (rule == FieldRule::mayBeEmpty || rule == FieldRule::optional) ? nullptr : v.data();
    };
// These macros give the entries of model_fields.def their meaning here, one assignment per entry,
// so they must be defined before the include.
#define DURABLES_COUNT(name, argument, against, rule) m.name = count(s.against);
#define DURABLES_VECTOR(name, argument, against, rule) m.name = pointer(s.name, FieldRule::rule);
#define DURABLES_SETTING(name, argument, against, rule) m.name = whole(s.name, FieldRule::rule);
#define DURABLES_REAL(name, argument, against, rule) m.name = s.name;
#include "model/model_fields.def"
    m.riskless_income_from = s.risklessIncomeFrom;
    m.riskless_transitionM = s.risklessTransitionM.empty() ? nullptr : s.risklessTransitionM.data();
    return m;
}

Results solveThroughApi(const HostModel& host, const durables_options* options) {
    Results r;
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount(), std::nan(""));
    r.irule.assign(host.ruleCount(), std::nan(""));
    const durables_model m = apiModel(host);
    r.status = durables_solve(&m, options, r.value.data(), r.crule.empty() ? nullptr : r.crule.data(),
                              r.irule.empty() ? nullptr : r.irule.data());
    return r;
}

namespace {
// Comparing bytes makes NaNs with the same bits equal and tells 0.0 from -0.0, unlike ==. The
// sizes are compared first so that memcmp stays within both vectors.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
}  // namespace

// The status is not compared; callers check it themselves.
bool sameResults(const Results& a, const Results& b) {
    return sameBits(a.value, b.value) && sameBits(a.crule, b.crule) && sameBits(a.irule, b.irule);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isSymlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ScratchDir::ScratchDir() {
    std::string pattern = std::string(testing::TempDir()) + "durables-robustness-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path = made;
}

ScratchDir::~ScratchDir() {
    // The chmod comes first because entries cannot be deleted from a directory without write
    // permission. The exit status is that of rm alone.
    const std::string command = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

InDirectory::InDirectory(const std::string& dir) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
    home = cwd;
    if (::chdir(dir.c_str()) != 0) std::abort();
}

InDirectory::~InDirectory() {
    if (::chdir(home.c_str()) != 0) std::abort();
}

namespace {
const char* guarded = "";
// A signal handler may use only async-signal-safe calls, hence write and _exit instead of stdio
// and exit. The case name reaches it through the global pointer.
void onHang(int) {
    const char prefix[] = "\nHangGuard: the call blocked: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, guarded, std::strlen(guarded));
    (void)!::write(2, "\n", 1);
    ::_exit(3);
}
}  // namespace

HangGuard::HangGuard(const char* what) {
    // Only the pointer is kept, so the text must outlive the guard. It is set before the alarm is
    // started.
    guarded = what;
    ::signal(SIGALRM, onHang);
    ::alarm(120);
}

// The alarm is cancelled before the default action returns; in the other order a late SIGALRM
// would kill the process without the message.
HangGuard::~HangGuard() {
    ::alarm(0);
    ::signal(SIGALRM, SIG_DFL);
}
