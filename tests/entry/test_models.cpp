/*
 * Builds the sample models of the solver tests and runs them by two routes: solveWithDriver calls
 * a solver driver directly, solveThroughExport goes through the shared library as a host would.
 * Both start from a HostModel, whose fields are expanded from model/model_fields.def by macros
 * defined anew before each include, so one table feeds the conversion, the arguments file and the
 * export call. The factories begin with the constructor's defaults and replace fields, so changing
 * a default also changes the models that do not set that field.
 */
#include "entry/test_models.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "entry/entry.h"

matrix column(const std::vector<double>& v) {
    return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size()));
}

// The vector pointers borrow this object's storage: the HostModel must stay alive and its vectors
// unresized while the result is in use.
RawArguments HostModel::raw() const {
    RawArguments raw;
#define DURABLES_COUNT(name, argument, against, rule) raw.name = double(against.size());
// Only an optional vector may become a null pointer when empty; the others pass data() whatever
// their size.
#define DURABLES_VECTOR(name, argument, against, rule) \
    raw.name = FieldRule::rule == FieldRule::optional && name.empty() ? nullptr : name.data();
#define DURABLES_SETTING(name, argument, against, rule) raw.name = name;
#define DURABLES_REAL(name, argument, against, rule) raw.name = name;
#include "model/model_fields.def"
    return raw;
}

// infeasibleModel relies on IdecZeroIndex = 1 for its one-element Idec, and richModel on the
// downpaymentR, delta, R, theta, rho, beta and FDC_multiplier set here.
HostModel::HostModel() {
    IdecZeroIndex = 1;
    downpaymentR = 0.2;
    delta = 0.1;
    R = 1.02;
    PIgrowthStop = 100;
    theta = 0.3;
    rho = 2;
    beta = 0.95;
    FDC_multiplier = 0.05;
}

Model HostModel::model() const {
    const RawArguments arguments = raw();
    Model m = buildModel(arguments, convertSettings(arguments));
    // The riskless income settings are outside the table, so buildModel cannot get them from the
    // raw arguments; they are added afterwards.
    setRisklessIncome(m, RisklessIncome{risklessIncomeFrom,
                                        risklessTransitionM.empty() ? nullptr : risklessTransitionM.data()});
    return m;
}

// A non-null endOfLife takes precedence: reference is then not looked at.
SolveOutcome solveWithDriver(const HostModel& host, const SolveControl& control, double* value, double* crule,
                             double* irule, bool reference, const EndOfLife* endOfLife) {
    const Model model = host.model();
    matrix sizes(4, 1);
    sizes(0) = double(host.Astates.size());
    sizes(1) = double(host.Sstates.size());
    sizes(2) = double(host.PIstates.size());
    sizes(3) = double(host.Tstates.size());
    matrix ruleSizes = sizes;
    // The decision rules have one period fewer than the value function. For twoPeriodModel the
    // value has 4 * 2 * 1 * 2 = 16 elements and each rule 8.
    ruleSizes(3) = double(host.Tstates.size()) - 1;
    Array V, c, i;
    V.initializer(value, sizes);
    c.initializer(crule, ruleSizes);
    i.initializer(irule, ruleSizes);
    if (endOfLife != nullptr)
        return solveWithEndOfLife(model, int(host.cWindowDown), int(host.cWindowUp), int(host.iWindowDown),
                                  int(host.iWindowUp), int(host.IdecZeroIndex) - 1, V, c, i, control, *endOfLife);
    // The drivers take the position of the zero in Idec counted from 0, hence the - 1 on the
    // host's number.
    const auto driver = reference ? solveReference : solveParallel;
    return driver(model, int(host.cWindowDown), int(host.cWindowUp), int(host.iWindowDown), int(host.iWindowUp),
                  int(host.IdecZeroIndex) - 1, V, c, i, control);
}

std::size_t HostModel::valueCount() const {
    return Astates.size() * Sstates.size() * PIstates.size() * Tstates.size();
}

// A model with a single period has no rules, and the count is 0.
std::size_t HostModel::ruleCount() const {
    return Astates.size() * Sstates.size() * PIstates.size() * (Tstates.size() - 1);
}

namespace {

std::string join(const std::vector<double>& v) {
    std::string s;
    char buffer[40];
    for (double x : v) {
        // 17 significant digits let a double be read back exactly. The longest such text has 24
        // characters, so with the blank and the terminator it fits the buffer.
        std::snprintf(buffer, sizeof buffer, " %.17g", x);
        s += buffer;
    }
    return s;
}

std::string one(double x) { return join({x}); }

}  // namespace

// One line per field, in table order: a vector {1, 2} gives its name, a colon and " 1 2". Argument
// number 0 marks a field the export does not take, which is left out.
std::string HostModel::argsText() const {
    std::ostringstream os;
#define DURABLES_COUNT(name, argument, against, rule) \
    if (argument != 0) os << #name ":" << one(double(against.size())) << "\n";
#define DURABLES_VECTOR(name, argument, against, rule) \
    if (argument != 0) os << #name ":" << join(name) << "\n";
#define DURABLES_SETTING(name, argument, against, rule) \
    if (argument != 0) os << #name ":" << one(name) << "\n";
#define DURABLES_REAL(name, argument, against, rule) DURABLES_SETTING(name, argument, against, rule)
// Outputs carry no values, only their name.
#define DURABLES_OUTPUT(name, argument, against, rule) os << #name ":\n";
#include "model/model_fields.def"
    return os.str();
}

// One income state, one shock of probability 1 and a single Idec entry of 0 leave consumption as
// the only thing to choose.
HostModel twoPeriodModel() {
    HostModel m;
    m.Tstates = {1, 2};
    m.Astates = {0, 1, 2, 4};
    m.Sstates = {1, 2};
    m.PIstates = {0};
    m.transitionM = {1};
    m.Cdec = {0.5, 1, 1.5, 2};
    m.Idec = {0};
    m.IdecZeroIndex = 1;
    m.TSvals = {1};
    m.TSprobabilities = {1};
    m.R = 1;
    m.delta = 0;
    m.theta = 0.5;
    m.rho = 2;
    m.beta = 0.9;
    m.FDC_multiplier = 0.1;
    m.AfloorFnVersion = 1;
    return m;
}

HostModel infeasibleModel() {
    HostModel m;
    m.Tstates = {0, 1, 2};
    m.Astates = {0, 0.5};
    m.Sstates = {1, 2};
    m.PIstates = {0};
    m.transitionM = {1};
    m.Cdec = {0, 1};
    m.Idec = {0};
    m.TSvals = {1};
    m.TSprobabilities = {1};
    m.downpaymentR = 1;
    m.delta = 0;
    m.FDC_multiplier = 0;
    return m;
}

// With numTstates = 6 the periods are 20 to 25, PIgrowthStop is 23 and Hikestart 22. The assets
// run from -2 to 14.5 in steps of 1.5, so borrowing is on the grid, and Cdec from 0.1 to 3.6.
HostModel richModel(int numTstates, double windows) {
    HostModel m;
    for (int t = 0; t < numTstates; ++t) m.Tstates.push_back(t + 20);
    for (int a = 0; a < 12; ++a) m.Astates.push_back(-2 + a * 1.5);
    m.Sstates = {0, 0.5, 1, 2, 3.5, 5};
    m.PIstates = {-0.2, 0, 0.2};
    // Three rows of three, each summing to 1.
    m.transitionM = {0.8, 0.15, 0.05, 0.1, 0.8, 0.1, 0.05, 0.15, 0.8};
    for (int c = 0; c < 15; ++c) m.Cdec.push_back(0.1 + c * 0.25);
    m.Idec = {-2, -1, -0.5, 0, 0.5, 1, 2, 3};
    // Counted from 1: the fourth entry of Idec is the 0.
    m.IdecZeroIndex = 4;
    m.TSvals = {0.8, 1, 1.2};
    m.TSprobabilities = {0.25, 0.5, 0.25};
    m.cWindowDown = m.cWindowUp = m.iWindowDown = m.iWindowUp = windows;
    m.PIgrowthR = 0.02;
    m.PIgrowthStop = 20 + numTstates / 2;
    m.wageHike = {0.1, 0.05};
    m.Hikestart = 22;
    m.lnIncomeLevel = 0.1;
    return m;
}

HostModel rentingModel(int numTstates, double windows) {
    HostModel m = richModel(numTstates, windows);
    m.rent_grid = {0.5, 1, 2};
    m.rent = 0.08;
    m.FDC_multiplier = 0.06;
    return m;
}

HostModel withPriceRisk(HostModel m, const std::vector<double>& levels, const std::vector<double>& chain) {
    const std::size_t nI = m.PIstates.size(), nQ = levels.size(), n = nI * nQ;
    // Copies, because the loops below still read the old states and chain after the members are
    // cleared and resized.
    const std::vector<double> income = m.PIstates, incomeChain = m.transitionM;
    m.PIstates.clear();
    m.price.clear();
    m.transitionM.assign(n * n, 0.0);
    m.risklessTransitionM.assign(n * n, 0.0);
    for (std::size_t i = 0; i < nI; ++i)
        for (std::size_t q = 0; q < nQ; ++q) {
            m.PIstates.push_back(income[i]);
            m.price.push_back(levels[q]);
            for (std::size_t i2 = 0; i2 < nI; ++i2)
                for (std::size_t q2 = 0; q2 < nQ; ++q2) {
                    // Row (i, q), column (i2, q2) of the joint chain. With nI = 3 and nQ = 2,
                    // going from (1, 0) to (2, 1) is row 2, column 5, element 2 * 6 + 5 = 17:
                    // incomeChain[5] * chain[1]. Rows sum to 1 when those of both factors do.
                    const std::size_t at = (i * nQ + q) * n + i2 * nQ + q2;
                    m.transitionM[at] = incomeChain[i * nI + i2] * chain[q * nQ + q2];
                    // Income stays where it is, so entries with i != i2 are 0. risklessIncomeFrom
                    // is left as the caller set it.
                    m.risklessTransitionM[at] = (i == i2 ? 1.0 : 0.0) * chain[q * nQ + q2];
                }
        }
    return m;
}

namespace {

using Entry = int (*)(double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                      double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                      double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                      double*, double*, double*, double*, double*, double*, double*, double*, double*);

Entry entry() {
    // Initialising a local static is thread-safe, so tests may make their first call from several
    // threads. If loading throws, the next call tries again. The handle is left open, which keeps
    // the function pointer valid.
    static Entry e = [] {
        void* handle = dlopen(DURABLES_EXPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        return reinterpret_cast<Entry>(dlsym(handle, "getDecisionRulesGAUSS"));
    }();
    return e;
}

// Copies the arguments into vectors of their own, since the export takes pointers to non-const
// double and the host must stay unchanged. A replaced of 0 replaces nothing.
int callExport(const HostModel& host, int replaced, double replacement, Results& r) {
    std::vector<std::vector<double>> a(numExportArguments + 1);  // by 1-based argument number
    // An empty vector is passed as a single 0, so the export gets a valid pointer where raw() may
    // pass null.
    auto vec = [](const std::vector<double>& v) { return v.empty() ? std::vector<double>{0} : v; };
    // a[0] collects the fields the export does not take.
#define DURABLES_COUNT(name, argument, against, rule) a[argument] = {double(host.against.size())};
#define DURABLES_VECTOR(name, argument, against, rule) a[argument] = vec(host.name);
#define DURABLES_SETTING(name, argument, against, rule) a[argument] = {host.name};
#define DURABLES_REAL(name, argument, against, rule) a[argument] = {host.name};
#include "model/model_fields.def"
    // Gives a one-element vector, so this suits scalar arguments only. The output arguments are
    // assigned further down and would overwrite a replacement.
    if (replaced > 0) a[std::size_t(replaced)] = {replacement};
    // Untouched elements stay NaN, so a missing write shows.
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount(), std::nan(""));
    r.irule.assign(host.ruleCount(), std::nan(""));
    // Finds an output by its name in the table. The references stay valid because a itself is not
    // resized again.
    auto output = [&](const char* name) -> std::vector<double>& {
        return a[std::size_t(modelFields[fieldIndex(name)].argument)];
    };
    std::vector<double>& valueOut = output("valueOut");
    std::vector<double>& cRuleOut = output("cRuleOut");
    std::vector<double>& iRuleOut = output("iRuleOut");
    valueOut = vec(r.value);
    cRuleOut = vec(r.crule);
    iRuleOut = vec(r.irule);
    static_assert(numExportArguments == 39, "Entry takes the export's 39 arguments");
    // Taken only now: assigning to an element of a may move its storage. p[0] stays unused, as the
    // arguments count from 1.
    double* p[40];
    for (int i = 1; i < 40; ++i) p[i] = a[std::size_t(i)].data();
    r.status = entry()(p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14],
                       p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23], p[24], p[25], p[26], p[27],
                       p[28], p[29], p[30], p[31], p[32], p[33], p[34], p[35], p[36], p[37], p[38], p[39]);
    // Copies back by the size of the result, not of the buffer: an empty rule has a one-element
    // buffer, and none of it is copied.
    r.value.assign(valueOut.begin(), valueOut.begin() + std::ptrdiff_t(r.value.size()));
    r.crule.assign(cRuleOut.begin(), cRuleOut.begin() + std::ptrdiff_t(r.crule.size()));
    r.irule.assign(iRuleOut.begin(), iRuleOut.begin() + std::ptrdiff_t(r.irule.size()));
    return r.status;
}

}  // namespace

Results solveThroughExport(const HostModel& host) {
    Results r;
    callExport(host, 0, 0, r);
    return r;
}

// The results are handed out whatever the status; elements the export did not write are still NaN.
int exportStatusWith(const HostModel& host, int argument, double value, Results* out) {
    Results r;
    const int status = callExport(host, argument, value, r);
    if (out != nullptr) *out = r;
    return status;
}
