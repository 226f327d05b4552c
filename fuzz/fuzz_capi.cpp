// Fuzz target: the C API with models decoded from the bytes (see
// fuzz_case.h) and options, NULL pointers and cancellation chosen by
// bytes 1 and 2:
//   byte 1  bits 0-2 thread count (1 2 0 3 4 1 2^31-1 7; 0: one per core)
//           bits 3-4 dump: none, a file, /dev/full, a missing directory
//           bits 5-6 progress log: none, a file, /dev/full, a symbolic link
//           bit 7    cancel through the progress callback
//   byte 2  bits 0-2 the period count after which to cancel, less 1
//           bits 3-7 0-15: no NULL; 16: the model; 17-26: one vector;
//                    27-29: one result buffer; 30: NULL options;
//                    31: a negative thread count
#include <cstdint>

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
    return 0;
}
