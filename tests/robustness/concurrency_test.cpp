// Several threads calling the export and the C API at once, on different
// models, with the progress log and the parameter dump shared: every result
// has the bits of a lone call, and the shared files stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "robustness/robustness_support.h"

namespace {

std::vector<HostModel> mixedModels() {
    std::vector<HostModel> m;
    m.push_back(richModel(4, 1));
    m.push_back(richModel(5, 2));
    m.push_back(twoPeriodModel());
    m.push_back(infeasibleModel());
    HostModel logUtility = richModel(4, 0);
    logUtility.rho = 1;
    logUtility.AfloorFnVersion = 1;
    m.push_back(logUtility);
    HostModel single = twoPeriodModel();
    single.Tstates = {7};
    m.push_back(single);
    return m;
}

// What one lone call gives: the results and its parameter dump.
struct Lone {
    Results result;
    std::string dump;
};

Lone loneExport(const HostModel& host) {
    ScratchDir dir;
    InDirectory in(dir.path);
    Lone l;
    l.result = solveThroughExport(host);
    l.dump = readFile("simworld.log");
    return l;
}

// The lines a progress log may hold, each group whole.
void expectWholeGroups(const std::string& log, int calls, int periods) {
    std::istringstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex clock("[0-9]{2}:[0-9]{2}:[0-9]{2}"), atTime("At time [0-9]{2}:[0-9]{2}:[0-9]{2}"),
        timeIndex("Time index [0-9]+");
    int begun = 0, returned = 0, indices = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "line " << k + 1 << ": " << lines[k]);
        if (lines[k] == "getDecisionRules is beginning now") {
            ++begun;
            ASSERT_LT(k + 1, lines.size());
            EXPECT_TRUE(std::regex_match(lines[++k], clock));
        } else if (std::regex_match(lines[k], timeIndex)) {
            ++indices;
            ASSERT_LT(k + 1, lines.size());
            EXPECT_TRUE(std::regex_match(lines[++k], atTime));
        } else if (lines[k] == "getDecisionRules is returning now") {
            ++returned;
        } else {
            ADD_FAILURE() << "not a line of a whole group";
        }
    }
    EXPECT_EQ(begun, calls);
    EXPECT_EQ(returned, calls);
    EXPECT_EQ(indices, periods);
}

TEST(Concurrency, ExportAndApiCallsAtOnceMatchLoneCalls) {
    const std::vector<HostModel> models = mixedModels();
    std::vector<Lone> lone;
    std::vector<Results> loneApi;
    for (const HostModel& s : models) {
        lone.push_back(loneExport(s));
        loneApi.push_back(solveThroughApi(s));
        ASSERT_EQ(lone.back().result.status, 0);
        ASSERT_EQ(loneApi.back().status, DURABLES_OK);
        // The two entries share one core: the same bits.
        ASSERT_TRUE(sameResults(lone.back().result, loneApi.back()));
    }

    ScratchDir dir;
    InDirectory in(dir.path);  // every export call dumps into this one "simworld.log"
    const std::string progress = dir / "progress.log", apiDump = dir / "api-dump.log";
    constexpr int threads = 8, rounds = 6;
    std::atomic<int> waiting{threads}, mismatches{0}, wrongErrors{0}, apiCalls{0}, apiPeriods{0};
    auto work = [&](int id) {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();  // start together
        for (int round = 0; round < rounds; ++round) {
            const std::size_t m = std::size_t(id * rounds + round) % models.size();
            const HostModel& host = models[m];
            if ((id + round) % 2 == 0) {
                if (!sameResults(solveThroughExport(host), lone[m].result)) ++mismatches;
            } else {
                durables_options o;
                durables_default_options(&o);
                o.threads = round % 3;  // 0: the usable CPUs
                o.dump_path = apiDump.c_str();
                o.progress_log_path = progress.c_str();
                const Results r = solveThroughApi(host, &o);
                if (r.status != DURABLES_OK || !sameResults(r, lone[m].result)) ++mismatches;
                ++apiCalls;
                apiPeriods += int(host.Tstates.size()) - 1;
            }
            // The last error belongs to the calling thread.
            HostModel bad = host;
            bad.cWindowUp = -1 - id;
            const durables_model bm = apiModel(bad);
            const std::string expected = "cWindowUp = " + std::to_string(-1 - id);
            if (durables_validate(&bm) != DURABLES_ERROR_WINDOW ||
                std::strstr(durables_last_error(), expected.c_str()) == nullptr)
                ++wrongErrors;
        }
    };
    std::vector<std::thread> pool;
    for (int id = 0; id < threads; ++id) pool.emplace_back(work, id);
    for (auto& t : pool) t.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(wrongErrors.load(), 0);
    // Each call replaces the whole dump: what is left is one call's dump.
    auto isOneDump = [&](const std::string& text) {
        for (const Lone& l : lone)
            if (text == l.dump) return true;
        return false;
    };
    EXPECT_TRUE(isOneDump(readFile("simworld.log")));
    EXPECT_TRUE(isOneDump(readFile(apiDump)));
    expectWholeGroups(readFile(progress), apiCalls.load(), apiPeriods.load());
    RecordProperty("concurrent_calls", threads * rounds);
}

// Dumps of different lengths to one path, many times over: the file must
// never end up as a mixture of two dumps.
TEST(Concurrency, OverlappingDumpsLeaveOneWholeDump) {
    const HostModel longer = richModel(4, 1), shorter = twoPeriodModel();
    const Lone a = loneExport(longer), b = loneExport(shorter);
    ASSERT_NE(a.dump.size(), b.dump.size());
    ScratchDir dir;
    const std::string path = dir / "dump.log";
    constexpr int threads = 4, rounds = 25;
    std::atomic<int> mixtures{0};
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> waiting{threads};
        std::vector<std::thread> pool;
        for (int id = 0; id < threads; ++id)
            pool.emplace_back([&, id] {
                durables_options o;
                durables_default_options(&o);
                o.threads = 1;
                o.dump_path = path.c_str();
                // A solve cancelled after its first period: the dump is written in full first.
                o.progress = [](void*, std::int64_t, std::int64_t) { return 1; };
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                solveThroughApi(id % 2 == 0 ? longer : shorter, &o);
            });
        for (auto& t : pool) t.join();
        const std::string text = readFile(path);
        if (text != a.dump && text != b.dump) ++mixtures;
    }
    EXPECT_EQ(mixtures.load(), 0) << "of " << rounds << " rounds left a mixture of two dumps";
    RecordProperty("concurrent_calls", threads * rounds);
}

// A host may do its own work in the progress callback, a whole solve
// included: no lock of the library is held across the callback.
TEST(Concurrency, ProgressCallbackMaySolveAgain) {
    const HostModel outer = richModel(4, 1), inner = twoPeriodModel();
    const Results loneOuter = solveThroughApi(outer), loneInner = solveThroughApi(inner);
    ScratchDir dir;
    const std::string progress = dir / "progress.log", dump = dir / "dump.log";
    struct Nested {
        const HostModel& host;
        const Results& lone;
        const std::string &progress, &dump;
        int calls = 0;
        bool same = true;
    } nested{inner, loneInner, progress, dump};
    durables_options o;
    durables_default_options(&o);
    o.threads = 2;
    o.dump_path = dump.c_str();
    o.progress_log_path = progress.c_str();
    o.progress_user = &nested;
    o.progress = [](void* user, std::int64_t, std::int64_t) {
        Nested& n = *static_cast<Nested*>(user);
        durables_options again;
        durables_default_options(&again);
        again.threads = 1;
        again.dump_path = n.dump.c_str();
        again.progress_log_path = n.progress.c_str();
        const Results r = solveThroughApi(n.host, &again);
        n.same = n.same && r.status == DURABLES_OK && sameResults(r, n.lone);
        ++n.calls;
        return 0;
    };
    Results r;
    {
        HangGuard guard("a solve from inside the progress callback");
        r = solveThroughApi(outer, &o);
    }
    EXPECT_EQ(r.status, DURABLES_OK);
    EXPECT_TRUE(sameResults(r, loneOuter));
    EXPECT_EQ(nested.calls, 3);
    EXPECT_TRUE(nested.same);
    expectWholeGroups(readFile(progress), 1 + 3, 3 + 3 * 1);
}

}  // namespace
