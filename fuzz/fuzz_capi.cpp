// Fuzz target: the C API with models decoded from the bytes (see
// fuzz_case.h) and options, NULL pointers and cancellation chosen by
// bytes 1 and 2:
//   byte 1  bits 0-2 thread count (1 2 0 3 4 1 2^31-1 7; 0: the usable CPUs)
//           bits 3-4 dump: none, a file, /dev/full, a missing directory
//           bits 5-6 progress log: none, a file, /dev/full, a symbolic link
//           bit 7    cancel through the progress callback
//   byte 2  bits 0-2 the period count after which to cancel, less 1
//           bits 3-7 0-15: no NULL; 16: the model; 17-26: one vector;
//                    27-29: one result buffer; 30: NULL options;
//                    31: a negative thread count
// A completed solve is then simulated (full and local search, several
// threads against two ranges on one).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_calls.h"

using namespace fuzzcase;

namespace {

struct Progress {
    std::int64_t stopAfter = 0;  // 0: never stop
    std::int64_t calls = 0, total = -1;
    bool inOrder = true;
};

int onPeriod(void* user, std::int64_t done, std::int64_t total) {
    Progress& p = *static_cast<Progress*>(user);
    ++p.calls;
    if (done != p.calls || (p.total >= 0 && total != p.total)) p.inOrder = false;
    p.total = total;
    return p.stopAfter > 0 && done >= p.stopAfter;
}

const char* const precious = "precious: a progress log never writes through a link\n";

// One simulation of households first .. first + count - 1 into its own
// buffers, each followed by a guard element that must stay as it was.
struct SimRun {
    int status = -1;
    std::vector<double> value, nextA;
    std::vector<std::int32_t> option;

    SimRun(const durables_model& m, const Outputs& out, int search, int threads, std::int64_t first,
           std::int64_t count, const std::vector<double>& A, const std::vector<double>& S,
           const std::vector<std::int64_t>& p) {
        const std::size_t cells = std::size_t(count) * std::size_t(m.numTstates - 1);
        value.assign(cells + 1, -3.5);
        nextA.assign(cells + 1, -3.5);
        option.assign(cells + 1, -35);
        durables_panel panel;
        std::memset(&panel, 0, sizeof panel);
        panel.value = value.data();
        panel.a_next = nextA.data();
        panel.option = option.data();
        durables_sim_options o;
        durables_default_sim_options(&o);
        o.threads = threads;
        o.search = search;
        status = durables_simulate(&m, out.value.data(), out.crule.data(), out.irule.data(), first, count,
                                   A.data() + first, S.data() + first, p.data() + first, 77, &o, &panel, nullptr);
        FUZZ_CHECK(value.back() == -3.5 && nextA.back() == -3.5 && option.back() == -35);
        if (status != DURABLES_OK) {  // refused: nothing written
            for (std::size_t k = 0; k < cells; ++k)
                FUZZ_CHECK(value[k] == -3.5 && nextA[k] == -3.5 && option[k] == -35);
        }
    }
    // Element (household k of this run, period t) at t * count + k.
    bool sameAs(const SimRun& whole, std::int64_t first, std::int64_t count, std::int64_t wholeCount,
                std::int64_t periods) const {
        for (std::int64_t t = 0; t < periods; ++t)
            for (std::int64_t k = 0; k < count; ++k) {
                const std::size_t mine = std::size_t(t * count + k), theirs = std::size_t(t * wholeCount + first + k);
                if (std::memcmp(&value[mine], &whole.value[theirs], sizeof(double)) != 0 ||
                    std::memcmp(&nextA[mine], &whole.nextA[theirs], sizeof(double)) != 0 ||
                    option[mine] != whole.option[theirs])
                    return false;
            }
        return true;
    }
};

// Households simulated from a completed solve: refused with nothing
// written, or complete with options in range, the same bits on one thread
// in two ranges as on several threads at once.
void checkSimulation(const durables_model& m, const Outputs& out) {
    const std::int64_t periods = m.numTstates - 1, n = 5;
    if (periods <= 0) return;
    std::vector<double> A(n), S(n);
    std::vector<std::int64_t> p(n);
    for (std::int64_t h = 0; h < n; ++h) {
        A[std::size_t(h)] = m.Astates[h % m.numAstates] + 0.37 * double(h);
        S[std::size_t(h)] = m.Sstates[h % m.numSstates];
        p[std::size_t(h)] = h % m.numPIstates;
    }
    for (const int search : {DURABLES_SIM_FULL, DURABLES_SIM_LOCAL}) {
        const SimRun whole(m, out, search, 3, 0, n, A, S, p);
        FUZZ_CHECK(whole.status == DURABLES_OK || whole.status == DURABLES_ERROR_HOUSEHOLDS);
        const SimRun front(m, out, search, 1, 0, 2, A, S, p), back(m, out, search, 1, 2, n - 2, A, S, p);
        // A refusal names one household: the range that holds it is refused.
        FUZZ_CHECK((whole.status == DURABLES_OK) == (front.status == DURABLES_OK && back.status == DURABLES_OK));
        if (whole.status != DURABLES_OK) continue;
        for (std::size_t k = 0; k + 1 < whole.option.size(); ++k)
            FUZZ_CHECK(whole.option[k] >= DURABLES_OPTION_KEEP && whole.option[k] <= DURABLES_OPTION_INFEASIBLE);
        FUZZ_CHECK(front.sameAs(whole, 0, 2, n, periods) && back.sameAs(whole, 2, n - 2, n, periods));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    prepareScratch(argc, argv);
    InScratch in_scratch;
    if (std::FILE* f = std::fopen("precious", "w")) {
        std::fputs(precious, f);
        std::fclose(f);
    }
    if (::symlink("precious", "link") != 0) finding("cannot make the link");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InScratch in_scratch;
    const Case k = decode(data, size);
    Inputs in(k);
    Outputs out(k);
    durables_model m = apiModel(k, in);

    const int threadChoice[8] = {1, 2, 0, 3, 4, 1, 2147483647, 7};
    const char* const dumps[4] = {nullptr, "dump.log", "/dev/full", "missing/dump.log"};
    const char* const logs[4] = {nullptr, "progress.log", "/dev/full", "link"};
    durables_options o;
    durables_default_options(&o);
    o.threads = threadChoice[k.options & 7];
    o.dump_path = dumps[(k.options >> 3) & 3];
    o.progress_log_path = logs[(k.options >> 5) & 3];
    Progress progress;
    o.progress = onPeriod;
    o.progress_user = &progress;
    if (k.options & 128) progress.stopAfter = 1 + (k.choice & 7);

    const int nulled = k.choice >> 3;
    const durables_model* model = &m;
    const durables_options* options = &o;
    double* value = out.value.data();
    double* crule = out.crule.data();
    double* irule = out.irule.data();
    const double** vectors[10] = {&m.Tstates, &m.Astates, &m.Sstates, &m.PIstates, &m.Cdec,
                                  &m.Idec,    &m.TSvals,  &m.TSprobabilities, &m.transitionM, &m.wageHike};
    if (nulled == 16) model = nullptr;
    if (nulled >= 17 && nulled <= 26) *vectors[nulled - 17] = nullptr;
    if (nulled == 27) value = nullptr;
    if (nulled == 28) crule = nullptr;
    if (nulled == 29) irule = nullptr;
    if (nulled == 30) options = nullptr;
    if (nulled == 31) o.threads = -1;

    ::unlink("dump.log");
    ::unlink("progress.log");
    const int status = durables_solve(model, options, value, crule, irule);
    FUZZ_CHECK(in.unchanged(k));
    FUZZ_CHECK(status >= DURABLES_OK && status <= DURABLES_CANCELLED);  // never out of memory or internal
    FUZZ_CHECK(durables_status_message(status) != nullptr);
    FUZZ_CHECK((*durables_last_error() == '\0') == (status == DURABLES_OK));
    FUZZ_CHECK(fileText("precious") == precious);

    const bool modelValid = model != nullptr && durables_validate(model) == DURABLES_OK;
    if (!k.countsValid || k.forcedInvalid) FUZZ_CHECK(!modelValid);
    if (nulled == 16 || (nulled >= 17 && nulled <= 25)) FUZZ_CHECK(status == DURABLES_ERROR_NULL_POINTER);
    if (nulled == 26) FUZZ_CHECK((status == DURABLES_ERROR_NULL_POINTER) == (m.wageHikeLength > 0));
    if (modelValid && nulled == 27) FUZZ_CHECK(status == DURABLES_ERROR_NULL_POINTER);
    if (modelValid && (nulled == 28 || nulled == 29))
        FUZZ_CHECK((status == DURABLES_ERROR_NULL_POINTER) == (m.numTstates > 1));
    if (modelValid && nulled == 31) FUZZ_CHECK(status == DURABLES_ERROR_OPTIONS);
    if (model != nullptr && status >= DURABLES_ERROR_COUNT && status <= DURABLES_ERROR_GRID)
        FUZZ_CHECK(durables_validate(model) == status);
    FUZZ_CHECK(durables_value_length(model) == (modelValid ? std::int64_t(k.valueLength) : -1));

    if (status != DURABLES_OK && status != DURABLES_CANCELLED) {
        // Refused: nothing written anywhere.
        FUZZ_CHECK(out.untouched());
        FUZZ_CHECK(!fileExists("dump.log"));
        FUZZ_CHECK(!fileExists("progress.log"));
        FUZZ_CHECK(progress.calls == 0);
        return 0;
    }
    FUZZ_CHECK(modelValid);
    const std::int64_t total = k.periods() - 1;
    FUZZ_CHECK(progress.inOrder);
    FUZZ_CHECK(progress.calls == 0 || progress.total == total);
    if (options == nullptr) FUZZ_CHECK(progress.calls == 0);
    if (o.dump_path == dumps[1] && options != nullptr) FUZZ_CHECK(fileExists("dump.log"));
    if (status == DURABLES_CANCELLED) {
        // Stopped after `calls` periods: those are complete, the earlier ones untouched.
        FUZZ_CHECK(progress.stopAfter > 0 && progress.calls == std::min(progress.stopAfter, total));
        checkSolved(k, out, std::size_t(total - progress.calls));
        return 0;
    }
    FUZZ_CHECK(options == nullptr || progress.calls == total);
    checkSolved(k, out, 0);
    if (o.progress_log_path == logs[1] && options != nullptr) {
        const std::string log = fileText("progress.log");
        FUZZ_CHECK(log.rfind("getDecisionRules is beginning now\n", 0) == 0);
        const std::string end = "getDecisionRules is returning now\n";
        FUZZ_CHECK(log.size() >= end.size() && log.compare(log.size() - end.size(), end.size(), end) == 0);
    }
    // Results are the same bits for every thread count.
    if (options == nullptr || o.threads != 1) {
        Outputs lone(k);
        durables_options one;
        durables_default_options(&one);
        one.threads = 1;
        FUZZ_CHECK(durables_solve(&m, &one, lone.value.data(), lone.crule.data(), lone.irule.data()) == DURABLES_OK);
        FUZZ_CHECK(lone.same(out));
    }
    checkSimulation(m, out);
    return 0;
}
