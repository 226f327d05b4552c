// The continuous search's continuation (docs/model.md, "Continuous search"):
// exact where the slopes are known, never below the chord, within its bound.
#include "solver/smooth_continuation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "entry/test_models.h"
#include "solver/fast_search.h"
#include "solver/search_tables.h"
#include "solver/search_workspace.h"

namespace {

// One income state, no shock, R = 1: the next assets are the savings, so
// the expectation is the continuation at one point. Stocks 0.5, 1, 2, 3.
HostModel pointModel(const std::vector<double>& assets) {
    HostModel m = richModel(3, 1);
    m.Astates = assets;
    m.Sstates = {0.5, 1, 2, 3};
    m.PIstates = {0};
    m.transitionM = {1};
    m.TSvals = {0};
    m.TSprobabilities = {1};
    m.R = 1;
    m.delta = 0.1;
    return m;
}

struct Continuation {
    Model model;
    SearchTables tables;
    SearchWorkspace ws;
    std::vector<double> rows;

    // value(a, s): the rows of period 1, read by period 0.
    template <class Value>
    Continuation(const HostModel& host, Value value) : model(host.model()) {
        initSearchTables(model, tables);
        initWorkspace(tables, ws, false);
        initValueRows(tables, rows);
        for (int s = 0; s < tables.numSstates; ++s)
            for (int a = 0; a < tables.numAstates; ++a)
                rows[std::size_t(s * tables.rowLength + a)] = value(a, s);
        setSearchPeriod(tables, 0, rows.data());
        buildSmoothContinuation(tables);
    }
    // beta * E of keeping stock S (next stock 0.9 S) and saving x, and the chord's alone.
    static constexpr int keep = 3;  // Idec[3] = 0
    SearchPoint point(double S) const { return SearchPoint{1.0, S, tables.utility.data(), 0, 1.0}; }
    double smooth(double S, double x) {
        const SearchPoint p = point(S);
        return priceSmooth(tables, ws, p, levelRow(tables, p, keep, false), x, 0.0);
    }
    double chord(double S, double x) {
        tables.smooth.any = false;
        const double v = smooth(S, x);
        tables.smooth.any = true;
        return v;
    }
};

// The cubic Hermite of f with slopes f' at x0 and x1, at x.
double hermite(double x0, double x1, double f0, double f1, double d0, double d1, double x) {
    const double h = x1 - x0, t = (x - x0) / h;
    return f0 * (2 * t * t * t - 3 * t * t + 1) + f1 * (-2 * t * t * t + 3 * t * t) +
           h * d0 * (t * t * t - 2 * t * t + t) + h * d1 * (t * t * t - t * t);
}

}  // namespace

// On a uniform grid the Fritsch-Butland slope of -1/A (the shape of a value
// with rho = 2) is its derivative 1/A^2 at every interior node, so between
// interior nodes the continuation is the Hermite cubic of -1/A with its own
// derivatives, far nearer -1/A than the chord; along the stock the value is
// linear, and so is the continuation.
TEST(SmoothContinuation, IsTheHermiteCubicWhereTheSlopesAreExact) {
    std::vector<double> assets;
    for (int a = 0; a <= 16; ++a) assets.push_back(1 + 0.25 * a);
    const auto weight = [](double S) { return 3 - 0.2 * S; };
    const HostModel host = pointModel(assets);
    Continuation c(host, [&](int a, int s) { return -weight(host.Sstates[std::size_t(s)]) / assets[std::size_t(a)]; });
    const double beta = c.model.beta;

    std::vector<double> d(assets.size());
    monotoneSlopes(assets.data(), c.rows.data(), int(assets.size()), c.model.negInfUtils, d.data());
    for (std::size_t a = 1; a + 1 < assets.size(); ++a)
        EXPECT_NEAR(d[a], weight(host.Sstates[0]) / (assets[a] * assets[a]), 1e-13) << a;  // the first stock's row

    const double S = 2, Snext = 0.9 * S, w = (Snext - 1) / (2 - 1);  // between the stocks 1 and 2
    double worstSmooth = 0, worstChord = 0;
    for (std::size_t a = 1; a + 2 < assets.size(); ++a)
        for (double t : {0.0, 0.1, 1.0 / 3, 0.5, 0.77}) {
            const double x = assets[a] + t * (assets[a + 1] - assets[a]);
            const auto cubic = [&](double weightOfS) {
                return weightOfS * hermite(assets[a], assets[a + 1], -1 / assets[a], -1 / assets[a + 1],
                                           1 / (assets[a] * assets[a]), 1 / (assets[a + 1] * assets[a + 1]), x);
            };
            const double want = (1 - w) * cubic(weight(1)) + w * cubic(weight(2));
            const double got = c.smooth(S, x) / beta;
            EXPECT_NEAR(got, want, 1e-13) << "x " << x;
            const double truth = -weight(Snext) / x;
            worstSmooth = std::max(worstSmooth, std::fabs(got - truth));
            worstChord = std::max(worstChord, std::fabs(c.chord(S, x) / beta - truth));
        }
    EXPECT_LT(worstSmooth, worstChord / 100);
}

// On any rows: never below the chord (NaN where the chord is NaN), the
// chord's bits on a row that is linear, and above the chord by at most the
// departures' bound of the savings' interval and above.
TEST(SmoothContinuation, NeverBelowTheChordAndWithinItsBound) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    const std::vector<double> assets = {-1, 0, 0.3, 0.7, 1.5, 2.5, 4, 6, 9};
    const HostModel host = pointModel(assets);
    const double negInf = host.model().negInfUtils;
    const double special[] = {std::nan(""), std::numeric_limits<double>::infinity(), negInf, -1e300};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const int shape = round % 4;  // concave, linear, any, any with special values
        std::vector<double> level(assets.size() * 4);
        for (int s = 0; s < 4; ++s) {
            double v = -5 * unit(rng), step = 3 * unit(rng) + 0.5;
            for (std::size_t a = 0; a < assets.size(); ++a) {
                double& x = level[std::size_t(s) * assets.size() + a];
                if (shape == 1)
                    x = 2 - s + 0.7 * assets[a];
                else if (shape == 0)
                    x = v, v += step * (a + 1 < assets.size() ? assets[a + 1] - assets[a] : 0), step *= unit(rng);
                else
                    x = -10 * unit(rng);
                if (shape == 3 && unit(rng) < 0.2) x = special[rng() % 4];
            }
        }
        Continuation c(host, [&](int a, int s) { return level[std::size_t(s) * assets.size() + std::size_t(a)]; });
        for (int k = 0; k < 50; ++k) {
            const double x = -1.5 + 12 * unit(rng), S = 0.5 + 2.5 * unit(rng);
            const double smooth = c.smooth(S, x), chord = c.chord(S, x);
            if (std::isnan(chord)) {
                EXPECT_TRUE(std::isnan(smooth));
                continue;
            }
            ASSERT_FALSE(smooth < chord) << "x " << x << " S " << S;
            if (shape == 1) {
                EXPECT_NEAR(smooth, chord, 1e-13);
            }
            const SearchPoint p = c.point(S);
            const LevelRow row = levelRow(c.tables, p, Continuation::keep, false);
            const double lowest = x - 0.5 * unit(rng);
            if (std::isfinite(chord)) {
                EXPECT_LE(smooth - chord, c.model.beta * departureBound(c.tables, p, row, lowest) +
                                              1e-12 * (1 + std::fabs(chord)));
            }
        }
    }
}

// With several income states the continuation is built on the expected
// rows of the current state p: on values linear in assets and stock (no
// departures) it is the grid searches' expectation over the next income
// state and the shocks, for every p of a transition matrix that is not
// symmetric (a transposed or unmixed row would give another value).
TEST(SmoothContinuation, TakesTheExpectationOverIncomeStatesAsTheGridSearchDoes) {
    HostModel host = pointModel({-1, 0, 0.5, 1.5, 3, 5, 8, 12});
    host.PIstates = {-0.2, 0, 0.25};
    host.transitionM = {0.7, 0.2, 0.1, 0.05, 0.9, 0.05, 0.3, 0.0, 0.7};
    host.TSvals = {0.6, 1.0, 1.5};
    host.TSprobabilities = {0.25, 0.5, 0.25};
    host.R = 1.04;
    const Model model = host.model();
    SearchTables tables;
    SearchWorkspace ws;
    std::vector<double> rows;
    initSearchTables(model, tables);
    initWorkspace(tables, ws, false);
    initValueRows(tables, rows);
    const std::size_t length = std::size_t(tables.rowLength);
    for (int i = 0; i < tables.numPIstates; ++i)
        for (int s = 0; s < tables.numSstates; ++s)
            for (int a = 0; a < tables.numAstates; ++a)
                rows[(std::size_t(i * tables.numSstates + s)) * length + std::size_t(a)] =
                    -4 + 3.0 * i + (0.4 + 0.1 * i) * host.Astates[std::size_t(a)] + (1 - 0.3 * i) * host.Sstates[std::size_t(s)];
    setSearchPeriod(tables, 0, rows.data());
    buildSmoothContinuation(tables);
    for (int p = 0; p < tables.numPIstates; ++p)
        for (double x : {0.1, 0.9, 2.2, 6.5}) {
            const SearchPoint point{x + 1.0, 2.0, tables.utility.data(), p, 1.0};
            const LevelRow row = levelRow(tables, point, Continuation::keep, false);
            const double grid = priceLevel(tables, ws, point, row, 1.0, 0.0);
            EXPECT_NEAR(priceSmooth(tables, ws, point, row, x, 0.0), grid, 1e-12 * (1 + std::fabs(grid)))
                << "p " << p << " x " << x;
        }
}
