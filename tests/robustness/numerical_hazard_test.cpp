// Whole solves through both entries on models built to hit the numerical
// edges: the below-grid marker, sums of markers that overflow, infinities
// read with weight zero, log utility and zero grid points. Each gives the
// documented result, the same bits through the export and the C API, and
// (under the sanitizer presets) no report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "robustness/robustness_support.h"

namespace {

constexpr double marker = -std::numeric_limits<double>::max();
constexpr double inf = std::numeric_limits<double>::infinity();

// Utility as documented: q = s^theta * c^(1 - theta) formed as
// pow(c, 1 - theta) then pow(s, theta), q = b * a; log q when rho is 1.
double documentedUtility(double c, double s, double theta, double rho) {
    if (s == 0 || c == 0) return marker;
    const double a = std::pow(c, 1 - theta);
    const double b = std::pow(s, theta);
    const double q = b * a;
    if (rho == 1) return std::log(q);
    return std::pow(q, 1 - rho) / (1 - rho);
}

// Solves through both entries, checks they agree bit for bit and returns one.
Results solveBoth(const HostModel& host) {
    Results viaExport;
    {
        ScratchDir dir;
        InDirectory in(dir.path);
        viaExport = solveThroughExport(host);
    }
    durables_options o;
    durables_default_options(&o);
    o.threads = 2;
    const Results viaApi = solveThroughApi(host, &o);
    EXPECT_EQ(viaExport.status, 0);
    EXPECT_EQ(viaApi.status, DURABLES_OK);
    EXPECT_TRUE(sameResults(viaExport, viaApi));
    return viaExport;
}

// Element (a, s, p, t) of a result, numT periods in the buffer.
std::size_t at(const HostModel& m, std::size_t a, std::size_t s, std::size_t p, std::size_t t, std::size_t numT) {
    return ((a * m.Sstates.size() + s) * m.PIstates.size() + p) * numT + t;
}

// Two periods; every outcome of the shocks -100 and -200 lies below the
// asset grid, the shock 1 lands inside it, and the last period is worth 0.
HostModel markerModel(double p0, double p1, double p2, double beta) {
    HostModel m;
    m.Tstates = {1, 2};  // T + 1 reaches the horizon: the floor is 0
    m.Astates = {0, 10};
    m.Sstates = {1};
    m.PIstates = {0};
    m.transitionM = {1};
    m.Cdec = {0.5, 1, 2};
    m.Idec = {0};
    m.TSvals = {-100, -200, 1};
    m.TSprobabilities = {p0, p1, p2};
    m.R = 1;
    m.delta = 0;
    m.theta = 0.5;
    m.rho = 2;
    m.beta = beta;
    m.FDC_multiplier = 0;
    m.AfloorFnVersion = 1;
    return m;
}

TEST(NumericalHazards, MarkersEnterSumsAsNumbersAndOnlyAnOverflowedSumIsMinusInfinity) {
    const struct {
        const char* name;
        double p0, p1, p2, beta;
        bool feasible;
    } cases[] = {
        {"weighted markers stay finite", 0.3, 0.3, 0.4, 0.95, true},
        {"weighted markers add up to exactly the marker", 0.5, 0.5, 0, 0.95, true},
        {"a value equal to the marker is no better than the start", 0.5, 0.5, 0, 1, false},
        {"weighted markers overflow to minus infinity", 0.6, 0.6, 0.5, 0.95, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostModel host = markerModel(c.p0, c.p1, c.p2, c.beta);
        const Results r = solveBoth(host);
        // The expectation in the documented order: sum = (v * pPI) * pTS + sum.
        double sum = 0;
        sum = (marker * 1.0) * c.p0 + sum;
        sum = (marker * 1.0) * c.p1 + sum;
        sum = (0.0 * 1.0) * c.p2 + sum;
        ASSERT_EQ(std::isinf(sum), c.p0 + c.p1 > 1);
        for (std::size_t a = 0; a < 2; ++a) {
            SCOPED_TRACE(testing::Message() << "assets " << host.Astates[a]);
            const double v = r.value[at(host, a, 0, 0, 0, 2)], cr = r.crule[at(host, a, 0, 0, 0, 1)],
                         ir = r.irule[at(host, a, 0, 0, 0, 1)];
            EXPECT_EQ(r.value[at(host, a, 0, 0, 1, 2)], 0);
            if (c.feasible) {
                EXPECT_GT(v, marker);
                EXPECT_EQ(v, documentedUtility(cr, 1, 0.5, 2) + c.beta * sum);
                EXPECT_EQ(ir, 0);
            } else {
                EXPECT_EQ(v, marker);
                EXPECT_EQ(cr, -1);
                EXPECT_EQ(ir, -1);
            }
        }
    }
}

TEST(NumericalHazards, InfiniteValueReadWithWeightZeroIsNotANumberAndNeverWins) {
    // rho = -3: a rich state's utility overflows to +inf in the last
    // decision period. R = 0 with one shock of 1 and income 1 puts every
    // next asset level exactly on the grid point 1, next to the +inf point:
    // read with weight zero, inf * 0 is NaN for every choice of period 0.
    HostModel m;
    m.Tstates = {1, 2, 3};
    m.Astates = {0, 1, 1e200};
    m.Sstates = {1};
    m.PIstates = {0};
    m.transitionM = {1};
    m.Cdec = {0.5, 1e160};
    m.Idec = {0};
    m.TSvals = {1};
    m.TSprobabilities = {1};
    m.R = 0;
    m.delta = 0;
    m.theta = 0.5;
    m.rho = -3;
    m.beta = 0.9;
    m.FDC_multiplier = 0;
    m.AfloorFnVersion = 1;
    const Results r = solveBoth(m);
    for (double v : r.value) EXPECT_FALSE(std::isnan(v));
    // Period 1: the rich state is worth +inf, the others their utility.
    EXPECT_EQ(r.value[at(m, 2, 0, 0, 1, 3)], inf);
    EXPECT_EQ(r.crule[at(m, 2, 0, 0, 1, 2)], 1e160);
    for (std::size_t a = 0; a < 2; ++a) {
        EXPECT_EQ(r.value[at(m, a, 0, 0, 1, 3)], documentedUtility(0.5, 1, 0.5, -3) + 0.9 * 0.0);
        EXPECT_EQ(r.crule[at(m, a, 0, 0, 1, 2)], 0.5);
    }
    // Period 0: every choice is NaN, so no state has a feasible choice.
    for (std::size_t a = 0; a < 3; ++a) {
        SCOPED_TRACE(a);
        EXPECT_EQ(r.value[at(m, a, 0, 0, 0, 3)], marker);
        EXPECT_EQ(r.crule[at(m, a, 0, 0, 0, 2)], -1);
        EXPECT_EQ(r.irule[at(m, a, 0, 0, 0, 2)], -1);
    }
}

TEST(NumericalHazards, NotANumberUtilityNeverWins) {
    // A negative consumption level makes pow give NaN: never chosen, even
    // where it is the only affordable level.
    HostModel m = twoPeriodModel();
    m.Cdec = {-0.5, 1, 1.5, 2};
    const Results r = solveBoth(m);
    for (std::size_t k = 0; k < r.crule.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NE(r.crule[k], -0.5);
        EXPECT_FALSE(std::isnan(r.value[k * 2]));
    }
}

// A two-period model with zero in both the stock and the consumption grid.
HostModel zeroGridModel(double rho) {
    HostModel m = twoPeriodModel();
    m.Sstates = {0, 1, 2};
    m.Cdec = {0, 0.5, 1, 1.5, 2};
    m.rho = rho;
    return m;
}

TEST(NumericalHazards, LogUtilityAndZeroGridPoints) {
    for (double rho : {2.0, 1.0, 0.5}) {
        SCOPED_TRACE(testing::Message() << "rho " << rho);
        for (const HostModel& m : {twoPeriodModel(), zeroGridModel(rho)}) {
            HostModel host = m;
            host.rho = rho;
            const Results r = solveBoth(host);
            for (std::size_t a = 0; a < host.Astates.size(); ++a)
                for (std::size_t s = 0; s < host.Sstates.size(); ++s) {
                    SCOPED_TRACE(testing::Message() << "a " << a << " s " << s);
                    const double v = r.value[at(host, a, s, 0, 0, 2)], c = r.crule[at(host, a, s, 0, 0, 1)],
                                 stock = host.Sstates[s];
                    EXPECT_EQ(r.value[at(host, a, s, 0, 1, 2)], 0);
                    // Zero stock, or no assets when the lowest choice is zero
                    // consumption: the utility is the marker, so nothing is chosen.
                    if (stock == 0 || (host.Cdec[0] == 0 && host.Astates[a] == 0)) {
                        EXPECT_EQ(v, marker);
                        EXPECT_EQ(c, -1);
                        EXPECT_EQ(r.irule[at(host, a, s, 0, 0, 1)], -1);
                        continue;
                    }
                    EXPECT_GT(c, 0);
                    EXPECT_EQ(v, documentedUtility(c, stock, host.theta, rho) + host.beta * 0.0);
                }
            // The best affordable level: assets 0, 1, 2, 4 allow 0.5 (at the
            // floor), 1, 2 and 2 -- whatever the curvature.
            const double chosen[] = {0.5, 1, 2, 2};
            for (std::size_t a = 1; a < 4; ++a) EXPECT_EQ(r.crule[at(host, a, host.Sstates.size() - 1, 0, 0, 1)], chosen[a]);
        }
    }
}

}  // namespace
