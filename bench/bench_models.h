/*
 * Generates synthetic life-cycle problems of three fixed sizes and prepares what a solver run
 * needs around them. One builder fills a plain struct of grids, probabilities and scalars, and the
 * named sizes differ only in the point counts passed to it. That struct is then the single source
 * for the solver's model, the search windows and the result buffers, so all three must come from
 * the same instance or their dimensions disagree. Nothing is random, so equal names give equal
 * inputs.
 */
#pragma once
// The standard models of the benchmarks and of durables_outputs.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "containers/array.h"
#include "containers/matrix.h"
#include "entry/arguments.h"
#include "entry/entry.h"
#include "model/model.h"

namespace bench {

// Grids and settings of one problem, owned by value. IdecZeroIndex counts from 0 and must point at
// the zero entry of Idec, and transitionM holds its square matrix row by row.
struct BenchModel {
    std::vector<double> Tstates, Astates, Sstates, PIstates, Cdec, Idec, TSvals, TSprobabilities, transitionM;
    int cWindowDown = 5, cWindowUp = 5, iWindowDown = 3, iWindowUp = 3, IdecZeroIndex = 0;
    double downpaymentR = 0.2, delta = 0.1, R = 1.03, PIgrowthR = 0.01, theta = 0.3, rho = 2, beta = 0.95,
           FDC_multiplier = 0.05, lnIncomeLevel = 0;
    int PIgrowthStop = 40, AfloorFnVersion = 0;

    // States of a single period; callers multiply by the number of periods.
    std::size_t states() const { return Astates.size() * Sstates.size() * PIstates.size(); }
};

inline matrix column(const std::vector<double>& v) {
    return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size()));
}

inline std::vector<double> evenly(double lo, double hi, int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    // A single point would divide by zero, so it becomes lo. Multiplying before dividing lets
    // -5..0 end on exactly 0.
    for (int k = 0; k < n; ++k) v[std::size_t(k)] = n == 1 ? lo : lo + (hi - lo) * k / (n - 1);
    return v;
}

// A life cycle in income units: assets -5..50, durables 0.1..10, consumption
// 0.05..5, sales down to -5 and purchases up to 10 around a zero choice,
// persistent income states and mean-one transitory shocks.
inline BenchModel lifeCycle(int nA, int nS, int nP, int nT, int nC, int nSales, int nBuys, int nTS) {
    BenchModel m;
    for (int t = 0; t < nT; ++t) m.Tstates.push_back(25 + t);
    m.Astates = evenly(-5, 50, nA);
    m.Sstates = evenly(0.1, 10, nS);
    m.PIstates = evenly(-0.4, 0.4, nP);
    m.Cdec = evenly(0.05, 5, nC);
    // Sales end on the zero choice, hence the extra point and the zero's index nSales. The
    // purchases also start at zero, so their first point is dropped to keep it from appearing
    // twice. With 5 sales and 8 purchases Idec is -5, -4, ..., 0, 1.25, ..., 10: 14 points, zero
    // at index 5.
    m.Idec = evenly(-5, 0, nSales + 1);
    m.IdecZeroIndex = nSales;
    const std::vector<double> buys = evenly(0, 10, nBuys + 1);
    m.Idec.insert(m.Idec.end(), buys.begin() + 1, buys.end());
    m.TSvals = evenly(0.7, 1.3, nTS);
    double total = 0;
    for (int j = 0; j < nTS; ++j) {
        // Bell-shaped weights, symmetric about the middle shock, which keeps the mean at one. For
        // three shocks z is -1.33, 0, 1.33, and after normalising the probabilities are about
        // 0.226, 0.549, 0.226.
        const double z = nTS == 1 ? 0 : (j - (nTS - 1) / 2.0) / (nTS / 4.0);
        m.TSprobabilities.push_back(std::exp(-0.5 * z * z));
        total += m.TSprobabilities.back();
    }
    for (double& p : m.TSprobabilities) p /= total;
    for (int r = 0; r < nP; ++r) {
        double row = 0;
        // Weights fall with the distance between states, and dividing by the row's sum makes each
        // row add up to one. Row 0 of three states has 0.8, 0.2, 0.1, which become about 0.727,
        // 0.182, 0.091.
        for (int c = 0; c < nP; ++c) row += r == c ? 0.8 : 0.2 / std::abs(r - c);
        for (int c = 0; c < nP; ++c) m.transitionM.push_back((r == c ? 0.8 : 0.2 / std::abs(r - c)) / row);
    }
    m.PIgrowthStop = 25 + nT / 2;
    return m;
}

inline BenchModel smallModel() { return lifeCycle(30, 10, 3, 12, 40, 5, 8, 3); }
inline BenchModel mediumModel() { return lifeCycle(100, 30, 5, 40, 150, 15, 24, 5); }
inline BenchModel largeModel() { return lifeCycle(160, 40, 7, 50, 200, 20, 29, 7); }

inline BenchModel modelNamed(const std::string& name) {
    if (name == "small") return smallModel();
    if (name == "medium") return mediumModel();
    // Any other name also gets the large model, so callers check the name first.
    return largeModel();
}

// The Model the entry builds from the model's arguments, as every solve's.
inline Model buildModel(const BenchModel& m) {
    // Holds pointers into m's vectors, not copies, so m must stay alive and unresized while raw is
    // in use.
    RawArguments raw;
    const auto vector = [](const std::vector<double>& v, const double*& values, double& count) {
        values = v.data();
        count = double(v.size());
    };
    vector(m.Tstates, raw.Tstates, raw.numTstates);
    vector(m.Astates, raw.Astates, raw.numAstates);
    vector(m.Sstates, raw.Sstates, raw.numSstates);
    vector(m.PIstates, raw.PIstates, raw.numPIstates);
    vector(m.Cdec, raw.Cdec, raw.numCdecs);
    vector(m.Idec, raw.Idec, raw.numIdecs);
    vector(m.TSvals, raw.TSvals, raw.numTSvals);
    // These two carry no count: their lengths follow from the shock count and the square of the
    // income state count.
    raw.TSprobabilities = m.TSprobabilities.data();
    raw.transitionM = m.transitionM.data();
    raw.cWindowDown = m.cWindowDown;
    raw.cWindowUp = m.cWindowUp;
    raw.iWindowDown = m.iWindowDown;
    raw.iWindowUp = m.iWindowUp;
    raw.IdecZeroIndex = m.IdecZeroIndex + 1;  // the arguments count from 1
    raw.downpaymentR = m.downpaymentR;
    raw.delta = m.delta;
    raw.R = m.R;
    raw.PIgrowthR = m.PIgrowthR;
    raw.PIgrowthStop = m.PIgrowthStop;
    raw.theta = m.theta;
    raw.rho = m.rho;
    raw.beta = m.beta;
    raw.FDC_multiplier = m.FDC_multiplier;
    raw.AfloorFnVersion = m.AfloorFnVersion;
    raw.lnIncomeLevel = m.lnIncomeLevel;
    return ::buildModel(raw, convertSettings(raw));
}

// Windows of the search mode: the model's own, or as wide as the grids
// (what the entry passes for a full search).
struct Windows {
    int cDown, cUp, iDown, iUp;
};

inline Windows searchWindows(const BenchModel& m, bool full) {
    if (!full) return Windows{m.cWindowDown, m.cWindowUp, m.iWindowDown, m.iWindowUp};
    const int nC = int(m.Cdec.size()), nI = int(m.Idec.size());
    // A window as long as the grid reaches both ends from any index.
    return Windows{nC, nC, nI, nI};
}

// The three result buffers of a solve of the model, zeroed, and the Arrays
// the drivers write them through.
struct Results {
    std::vector<double> value, crule, irule;
    Array V, cRule, iRule;

    // Rules have one period fewer than values: the small model has 900 states and 12 periods, so
    // 10800 values and 9900 entries per rule. irule takes its size from crule, which must
    // therefore stay declared before it.
    explicit Results(const BenchModel& m)
        : value(m.states() * m.Tstates.size(), 0.0),
          crule(m.states() * (m.Tstates.size() - 1), 0.0),
          irule(crule.size(), 0.0) {
        matrix sizes(4, 1);
        sizes(0) = double(m.Astates.size());
        sizes(1) = double(m.Sstates.size());
        sizes(2) = double(m.PIstates.size());
        sizes(3) = double(m.Tstates.size());
        matrix ruleSizes = sizes;
        ruleSizes(3) = double(m.Tstates.size() - 1);
        V.initializer(value.data(), sizes);
        cRule.initializer(crule.data(), ruleSizes);
        iRule.initializer(irule.data(), ruleSizes);
    }
    // A copy's Arrays would still refer to the source's buffers.
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
};

}  // namespace bench
