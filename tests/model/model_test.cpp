/*
 * Tests the text that printParameters writes for a model. dumpModel fills a small Model, leaving
 * the afloor version, the Sstates grid and the wage hike to the caller; one test compares a whole
 * dump, the other looks for the parts that these three change. Blanks, tabs and uneven labels such
 * as "TSvals : " are part of the expected text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "model/model.h"

namespace {

matrix col(std::vector<double> v) { return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size())); }

// negInfUtils is not set here, so the dump shows the default of Model. An empty hike becomes a 0 x
// 1 matrix, which prints as Null Matrix.
Model dumpModel(int afloor, std::vector<double> sstates, std::vector<double> hike) {
    const double tm[] = {0.9, 0.1, 0.2, 0.8};
    Model m;
    m.Astates = col({0, 1, 2});
    m.Sstates = col(sstates);
    m.PIstates = col({-0.1, 0.1});
    m.Tstates = col({1, 2, 3});
    m.Cdec = col({0.5, 1});
    m.Idec = col({-1, 0, 1});
    m.TSvals = col({0.9, 1.1});
    m.downpaymentR = 0.2;
    m.delta = 0.1;
    m.R = 1.03;
    m.PIgrowthR = 0.01;
    m.incomeLevelAtHike = 2.5;
    m.theta = 0.3;
    m.rho = 2;
    m.beta = 0.95;
    m.FDC_multiplier = 0.05;
    m.PIgrowthStop = 40;
    m.Hikestart = 10;
    m.AfloorFnVersion = afloor;
    m.transitionM = matrix(2, 2, tm, 4);
    m.TSprobabilities = col({0.5, 0.5});
    m.wageHike = col(hike);
    m.lnIncomeLevel = 2.0;
    return m;
}

TEST(Model, ParameterDumpByteForByte) {
    std::ostringstream os;
    EXPECT_EQ(dumpModel(0, {0, 10}, {}).printParameters(os), 1);
    // Numbers have the stream's default six significant digits. The dimensions line ends with the
    // logarithm of the number of Sstates: ln 2 = 0.693147.
    const std::string expected =
        "Cdec (length: 2): \n0.5 \n1 \n\n"
        "Idec: (length: 3): \n-1 \n0 \n1 \n\n"
        "Astates: (length: 3): \n0 \n1 \n2 \n\n"
        "Sstates: (length: 2): \n0 \n10 \n\n"
        "PIstates: (length: 2): \n-0.1 \n0.1 \n\n"
        "TSvals : (length: 2): \n0.9 \n1.1 \n\n"
        "TSprobabilities: \n0.5 \n0.5 \n\n"
        "transitionM (rows denote time t values, cols time t+1 values): \n0.9 0.1 \n0.2 0.8 \n\n"
        "wageHike \nNull Matrix\n\n"
        "Hikestart 10\n"
        "R, FDC_multiplier, delta, downpaymentR: 1.03\t0.05\t0.1\t0.2\n"
        "PIgrowthR, incomeLevelAtHike , beta, rho, theta \t0.01\t2.5\t0.95\t2\t0.3\n"
        "Negative infinite Utils: -1.79769e+308\n"
        "dimensions: numTstates, numCdecs, numIdecs, numAstates, numSstates, numPIstates, lnnumsstates\n"
        "3\t2\t3\t3\t2\t2\t0.693147\n"
        "AfloorFnVersion: Standard.\n";
    EXPECT_EQ(os.str(), expected);
}

TEST(Model, DumpVariants) {
    // One Sstates point gives the logarithm 0 and ten give 2.30259. Versions 1 and 2 share one
    // wording, so the dump does not tell them apart.
    const struct {
        int afloor;
        std::vector<double> sstates;
        std::vector<double> hike;
        const char* contains;
    } cases[] = {
        {1, {1}, {}, "\t1\t2\t0\nAfloorFnVersion: no liquidity constraints\n"},
        {2, {1}, {}, "AfloorFnVersion: no liquidity constraints\n"},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, "\t10\t2\t2.30259\n"},
        {0, {1}, {0.25, 0.5}, "wageHike \n0.25 \n0.5 \n\nHikestart 10\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contains);
        std::ostringstream os;
        dumpModel(c.afloor, c.sstates, c.hike).printParameters(os);
        EXPECT_NE(os.str().find(c.contains), std::string::npos) << os.str();
    }
}

}  // namespace
