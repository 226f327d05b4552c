// The decoded case passed to the library: the export's 39 addresses and the
// C API's model, both over the same exact heap blocks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/gauss_export.h"
#include "durables/durables.h"
#include "fuzz_case.h"

namespace fuzzcase {

// Every vector and every scalar in a block of its own, so that a read one
// element too far is out of bounds.
struct Inputs {
    Block vec[numVectors];
    Block count[numCounts], integer[numIntegers], param[numParams];
    explicit Inputs(const Case& k) {
        for (int v = 0; v < numVectors; ++v) vec[v] = Block(k.vec[v]);
        for (int c = 0; c < numCounts; ++c) count[c] = Block(1, k.count[c]);
        for (int i = 0; i < numIntegers; ++i) integer[i] = Block(1, k.integer[i]);
        for (int p = 0; p < numParams; ++p) param[p] = Block(1, k.param[p]);
    }
    // The library reads its inputs and never writes them.
    bool unchanged(const Case& k) const {
        for (int v = 0; v < numVectors; ++v)
            if (!vec[v].holds(k.vec[v])) return false;
        for (int c = 0; c < numCounts; ++c)
            if (!sameBits(count[c].p[0], k.count[c])) return false;
        for (int i = 0; i < numIntegers; ++i)
            if (!sameBits(integer[i].p[0], k.integer[i])) return false;
        for (int p = 0; p < numParams; ++p)
            if (!sameBits(param[p].p[0], k.param[p])) return false;
        return true;
    }
};

inline int callExport(Inputs& in, Outputs& out) {
    auto c = [&](int i) { return in.count[i].data(); };
    auto n = [&](int i) { return in.integer[i].data(); };
    auto p = [&](int i) { return in.param[i].data(); };
    auto v = [&](int i) { return in.vec[i].data(); };
    return getDecisionRulesGAUSS(v(vT), c(nT), v(vA), c(nA), v(vS), c(nS), v(vPI), c(nPI), v(vC), c(nC), v(vI),
                                 c(nI), v(vTS), c(nTS), n(cDown), n(cUp), n(iDown), n(iUp), n(idecZero),
                                 p(downpaymentR), p(delta), p(R), p(PIgrowthR), n(growthStop), v(vHike), c(nHike),
                                 n(hikeStart), p(incomeLevelAtHike), p(theta), p(rho), p(beta), p(FDC), v(vTM),
                                 v(vTSP), n(afloor), out.value.data(), out.crule.data(), out.irule.data(),
                                 p(lnIncome));
}

// The same model as the C API takes it: whole numbers as the export
// truncates them, and values the export refuses as values the C API refuses.
inline durables_model apiModel(const Case& k, const Inputs& in) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    durables_model m;
    std::memset(&m, 0, sizeof m);
    m.Tstates = in.vec[vT].data();
    m.Astates = in.vec[vA].data();
    m.Sstates = in.vec[vS].data();
    m.PIstates = in.vec[vPI].data();
    m.Cdec = in.vec[vC].data();
    m.Idec = in.vec[vI].data();
    m.TSvals = in.vec[vTS].data();
    m.TSprobabilities = in.vec[vTSP].data();
    m.transitionM = in.vec[vTM].data();
    m.wageHike = in.vec[vHike].data();
    m.numTstates = toInt64(k.count[nT], lowest);
    m.numAstates = toInt64(k.count[nA], lowest);
    m.numSstates = toInt64(k.count[nS], lowest);
    m.numPIstates = toInt64(k.count[nPI], lowest);
    m.numCdecs = toInt64(k.count[nC], lowest);
    m.numIdecs = toInt64(k.count[nI], lowest);
    m.numTSvals = toInt64(k.count[nTS], lowest);
    m.wageHikeLength = toInt64(k.count[nHike], lowest);
    m.cWindowDown = toInt64(k.integer[cDown], -1);
    m.cWindowUp = toInt64(k.integer[cUp], -1);
    m.iWindowDown = toInt64(k.integer[iDown], -1);
    m.iWindowUp = toInt64(k.integer[iUp], -1);
    m.IdecZeroIndex = toInt64(k.integer[idecZero] - 1.0, -1);
    m.PIgrowthStop = toInt64(k.integer[growthStop], lowest);
    m.Hikestart = toInt64(k.integer[hikeStart], lowest);
    m.AfloorFnVersion = toInt64(k.integer[afloor], lowest);
    m.downpaymentR = k.param[downpaymentR];
    m.delta = k.param[delta];
    m.R = k.param[R];
    m.PIgrowthR = k.param[PIgrowthR];
    m.incomeLevelAtHike = k.param[incomeLevelAtHike];
    m.theta = k.param[theta];
    m.rho = k.param[rho];
    m.beta = k.param[beta];
    m.FDC_multiplier = k.param[FDC];
    m.lnIncomeLevel = k.param[lnIncome];
    return m;
}

// The C API status that an export refusal of this (1-based) argument goes with.
inline bool statusMatchesArgument(int argument, int status) {
    switch (argument) {
        case 1: return status == DURABLES_ERROR_TSTATES;
        case 3: case 5: case 9: return status == DURABLES_ERROR_GRID;
        case 2: case 6: case 10: case 12: case 26: return status == DURABLES_ERROR_COUNT;
        case 4: case 8: case 14: return status == DURABLES_ERROR_COUNT || status == DURABLES_ERROR_TOO_LARGE;
        case 15: case 16: case 17: case 18: return status == DURABLES_ERROR_WINDOW;
        case 19: return status == DURABLES_ERROR_IDEC_ZERO_INDEX;
        case 24: case 27: case 35: return status == DURABLES_ERROR_SETTING;
        default: return false;
    }
}

inline bool fileExists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

inline std::string fileText(const char* path) {
    std::string text;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// The scratch directory: every call runs in it (the export writes
// "simworld.log" into the current directory), while libFuzzer works in the
// directory it was started in, so relative corpus paths keep working.
struct Scratch {
    int home = -1, dir = -1;
    std::string path;
};

inline Scratch& scratch() {
    static Scratch s;
    return s;
}

// The harness's own files, removed at exit.
inline const char* const scratchFiles[] = {"simworld.log", "api-dump.log", "dump.log", "progress.log",
                                           "precious",     "link"};

// From LLVMFuzzerInitialize: makes the scratch directory and, unless given,
// an absolute -artifact_prefix (a finding is written while the call runs in
// the scratch directory). The progress log of the export goes to its fixed
// place: run the fuzzers with a private /tmp to keep it out of the host's.
inline void prepareScratch(int* argc, char*** argv) {
    reportFd = ::dup(2);  // survives -close_fd_mask=2, which silences the export's reports
    Scratch& s = scratch();
    const char* base = std::getenv("TMPDIR");
    s.path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/durables-fuzz-XXXXXX";
    if (::mkdtemp(s.path.data()) == nullptr) finding("cannot make a scratch directory");
    s.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s.dir = ::open(s.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.home < 0 || s.dir < 0) finding("cannot open the scratch directory");
    std::atexit([] {
        for (const char* f : scratchFiles) ::unlinkat(scratch().dir, f, 0);
        ::rmdir(scratch().path.c_str());
    });

    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0 ||
            std::strncmp((*argv)[i], "-exact_artifact_path=", 21) == 0)
            return;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return;
    static std::string prefix = std::string("-artifact_prefix=") + cwd + "/";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, prefix.data());
    args.push_back(nullptr);
    *argv = args.data();
    *argc += 1;
}

// Runs the rest of the scope in the scratch directory.
struct InScratch {
    InScratch() {
        if (::fchdir(scratch().dir) != 0) finding("cannot enter the scratch directory");
    }
    ~InScratch() {
        if (::fchdir(scratch().home) != 0) finding("cannot return from the scratch directory");
    }
};

}  // namespace fuzzcase
