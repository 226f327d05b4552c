// Fuzz target: getDecisionRulesGAUSS with arguments decoded from the bytes
// (see fuzz_case.h), and the C API on the same model, which must agree
// with it bit for bit.
#include <cstdint>

#include "fuzz_calls.h"

using namespace fuzzcase;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    prepareScratch(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InScratch in_scratch;
    const Case k = decode(data, size);
    const bool mustRefuse = !k.countsValid || k.forcedInvalid;

    Inputs in(k);
    Outputs out(k);
    ::unlink("simworld.log");
    const int status = callExport(in, out);
    FUZZ_CHECK(in.unchanged(k));
    FUZZ_CHECK(status >= 0 && status <= 39);  // -1 only for a failure inside (out of memory)
    if (mustRefuse) FUZZ_CHECK(status != 0);
    if (status != 0) {
        FUZZ_CHECK(out.untouched());
        FUZZ_CHECK(!fileExists("simworld.log"));
    } else {
        checkSolved(k, out, 0);
        FUZZ_CHECK(fileExists("simworld.log"));
    }

    // The C API on the same model: the same verdict and the same bits.
    const durables_model m = apiModel(k, in);
    durables_options o;
    durables_default_options(&o);
    o.threads = 1;
    o.dump_path = "api-dump.log";
    Outputs viaApi(k);
    ::unlink("api-dump.log");
    const int api = durables_solve(&m, &o, viaApi.value.data(), viaApi.crule.data(), viaApi.irule.data());
    FUZZ_CHECK(in.unchanged(k));
    FUZZ_CHECK((api == DURABLES_OK) == (status == 0));
    FUZZ_CHECK(durables_validate(&m) == (api == DURABLES_OK ? DURABLES_OK : api));
    if (api == DURABLES_OK) {
        FUZZ_CHECK(viaApi.same(out));
        FUZZ_CHECK(fileText("api-dump.log") == fileText("simworld.log"));
        FUZZ_CHECK(*durables_last_error() == '\0');
        FUZZ_CHECK(durables_value_length(&m) == std::int64_t(k.valueLength));
        FUZZ_CHECK(durables_rule_length(&m) == std::int64_t(k.ruleLength));
    } else {
        FUZZ_CHECK(statusMatchesArgument(status, api));
        FUZZ_CHECK(viaApi.untouched());
        FUZZ_CHECK(!fileExists("api-dump.log"));
        FUZZ_CHECK(*durables_last_error() != '\0');
        FUZZ_CHECK(durables_value_length(&m) == -1 && durables_rule_length(&m) == -1);
    }
    return 0;
}
