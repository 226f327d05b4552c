// durables_outputs: solves one standard benchmark model and writes its three
// result buffers as raw float64 files, so that two builds can be compared
// by checksum (sha256sum DIR/*.f64).
//
//   durables_outputs small|medium|large windowed|full|continuous THREADS OUT_DIR [unpruned]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_models.h"
#include "containers/array.h"
#include "solver/parallel_driver.h"

namespace {

// True only if every element was written and the close succeeded, since buffered data may fail to
// reach the disk until then. The close comes first in the condition so that a short write still
// releases the file.
bool writeRaw(const std::string& path, const std::vector<double>& v) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(v.data(), sizeof(double), v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Exits with 2 on bad arguments, 1 when a result can't be written and 0 otherwise.
int main(int argc, char** argv) {
    const bool unpruned = argc == 6 && std::strcmp(argv[5], "unpruned") == 0;
    // The argument count is tested first, so the comparisons never read a missing argv entry.
    if ((argc != 5 && !unpruned) || (std::strcmp(argv[1], "small") != 0 && std::strcmp(argv[1], "medium") != 0 &&
                      std::strcmp(argv[1], "large") != 0) ||
        (std::strcmp(argv[2], "windowed") != 0 && std::strcmp(argv[2], "full") != 0 &&
         std::strcmp(argv[2], "continuous") != 0)) {
        std::fprintf(stderr,
                     "usage: durables_outputs small|medium|large windowed|full|continuous THREADS OUT_DIR [unpruned]\n");
        return 2;
    }
    const bench::BenchModel bm = bench::modelNamed(argv[1]);
    const bool continuous = std::strcmp(argv[2], "continuous") == 0;
    // The continuous search refines the full one: windows as wide as the grids.
    const bench::Windows w = bench::searchWindows(bm, continuous || std::strcmp(argv[2], "full") == 0);
    const Model model = bench::buildModel(bm);
    bench::Results results(bm);
    Array& V = results.V;
    Array& cRule = results.cRule;
    Array& iRule = results.iRule;
    // The solver fills these vectors through the Arrays above; they are what gets written out.
    const std::vector<double>& value = results.value;
    const std::vector<double>& crule = results.crule;
    const std::vector<double>& irule = results.irule;
    SolveControl control;
    control.threads = std::atoi(argv[3]);
    SolveStats stats;
    control.stats = &stats;
    control.pruning = !unpruned;
    control.continuous = continuous;
    // Only the solve is timed, not building the model or allocating the buffers.
    const auto start = std::chrono::steady_clock::now();
    solveParallel(model, w.cDown, w.cUp, w.iDown, w.iUp, bm.IdecZeroIndex, V, cRule, iRule, control);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string dir = argv[4];
    // Stops at the first failure, leaving files already written in place. The directory must
    // exist, as fopen doesn't create it.
    if (!writeRaw(dir + "/value.f64", value) || !writeRaw(dir + "/c_rule.f64", crule) ||
        !writeRaw(dir + "/i_rule.f64", irule)) {
        std::fprintf(stderr, "durables_outputs: cannot write into %s\n", dir.c_str());
        return 1;
    }
    // Priced and skipped candidates together, the base of the pruned share: 300 priced and 100
    // pruned print 0.2500. The share is 0 when there were none, which avoids dividing by zero.
    const double considered = double(stats.candidates + stats.pruned);
    // The casts make the counters match %lld, because variadic arguments aren't converted to the
    // format's type.
    std::printf("%s %s threads=%d seconds=%.3f priced=%lld pruned=%.4f kernel_calls=%lld slope=%lld fall=%lld carried_rows=%lld\n", argv[1], argv[2],
                control.threads, seconds, (long long)stats.candidates,
                considered > 0 ? double(stats.pruned) / considered : 0.0, (long long)stats.kernelCalls, (long long)stats.slopeSkipped,
                (long long)stats.fallSkipped, (long long)stats.carriedRows);
    return 0;
}
