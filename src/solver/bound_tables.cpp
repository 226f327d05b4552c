#include "solver/bound_tables.h"

#include <algorithm>
#include <cstddef>

namespace {

const double infinity = std::numeric_limits<double>::infinity();

}  // namespace

void utilityCeilingsOf(const double* utility, int n, double* ceilings) {
    double ceiling = -infinity;
    for (int c = 0; c < n; ++c) {
        ceiling = raiseCeiling(ceiling, utility[c]);
        ceilings[c] = ceiling;
    }
}

bool utilitySlopesOf(const double* utility, const double* Cdec, int n, double* slopes) {
    bool falling = true;
    for (int c = 0; c + 1 < n; ++c) {
        if (!(Cdec[c + 1] > Cdec[c])) falling = false;
        slopes[c] = (utility[c + 1] - utility[c]) / (Cdec[c + 1] - Cdec[c]);
        if (std::isnan(slopes[c]) || (c > 0 && !(slopes[c] < slopes[c - 1]))) falling = false;
    }
    return falling;
}

void initBoundTables(const Model& model, SearchTables& tables) {
    const std::size_t nC = std::size_t(tables.numCdecs);
    tables.utilityCeiling.assign(std::size_t(tables.numSstates) * nC, 0.0);
    for (int s = 0; s < tables.numSstates; ++s) {
        const std::size_t row = std::size_t(s) * nC;
        utilityCeilingsOf(tables.utility.data() + row, tables.numCdecs, tables.utilityCeiling.data() + row);
    }
    tables.utilitySlopes.assign(std::size_t(tables.numSstates) * nC, 0.0);
    tables.utilityConcave.assign(std::size_t(tables.numSstates), 0);
    for (int s = 0; s < tables.numSstates; ++s) {
        const std::size_t row = std::size_t(s) * nC;
        tables.utilityConcave[std::size_t(s)] = utilitySlopesOf(tables.utility.data() + row, model.Cdec.data,
                                                                tables.numCdecs, tables.utilitySlopes.data() + row);
    }

    const std::size_t nH = std::size_t(model.rent_grid.length());
    tables.rentUtilityCeiling.assign(nH * nC, 0.0);
    tables.rentUtilitySlopes.assign(nH * nC, 0.0);
    tables.rentConcave.assign(nH, 0);
    for (std::size_t k = 0; k < nH; ++k) {
        const std::size_t row = k * nC;
        utilityCeilingsOf(tables.rentUtility.data() + row, tables.numCdecs, tables.rentUtilityCeiling.data() + row);
        tables.rentConcave[k] = utilitySlopesOf(tables.rentUtility.data() + row, model.Cdec.data, tables.numCdecs,
                                                tables.rentUtilitySlopes.data() + row);
    }

    // The premises of the bound (docs/pruning.md, "When it applies").
    const int nP = tables.numPIstates, nTS = tables.numTSvals;
    bool usable = std::isfinite(model.beta) && model.beta > 0 && std::isfinite(model.R) && model.R > 0 &&
                  std::isfinite(model.borrowingRate()) && model.borrowingRate() > 0 &&
                  tables.assetsSorted && tables.consumptionSorted && (long long)nP * nTS <= mostTerms;
    for (int s = 1; s < tables.numSstates; ++s)
        if (!(model.Sstates.data[s] >= model.Sstates.data[s - 1])) usable = false;
    for (int j = 0; j < nTS; ++j) {
        const double w = model.TSprobabilities.data[j];
        if (!(std::isfinite(w) && w >= 0)) usable = false;
    }
    double shockMass = 0;
    for (int j = 0; j < nTS; ++j) shockMass += model.TSprobabilities.data[j];
    if (!(shockMass <= largestMass)) usable = false;
    for (int p = 0; p < nP; ++p) {
        const double* pPI = model.transitionM.data + std::size_t(p) * model.transitionM.cols;
        double mass = 0;
        for (int i = 0; i < nP; ++i) {
            if (!(std::isfinite(pPI[i]) && pPI[i] >= 0)) usable = false;
            mass += pPI[i];
        }
        if (!(mass <= largestMass)) usable = false;
    }
    // Buckets of the asset grid, about four per point.
    const int nA = tables.numAstates;
    const double* A = model.Astates.data;
    tables.assetBuckets.clear();
    if (usable && nA >= 2) {
        const int buckets = 4 * nA;
        tables.bucketOrigin = A[0];
        tables.bucketScale = buckets / (A[nA - 1] - A[0]);
        tables.assetBuckets.resize(std::size_t(buckets) + 1);
        for (int b = 0; b < buckets; ++b) {
            const double edge = A[0] + b / tables.bucketScale;
            tables.assetBuckets[std::size_t(b)] = int(std::upper_bound(A, A + nA, edge) - A);
        }
        tables.assetBuckets[std::size_t(buckets)] = nA;
    }
    tables.shockMass = shockMass;
    tables.boundsUsable = usable;
    tables.boundsRows = nullptr;
    const std::size_t cells = usable ? std::size_t(nP) * std::size_t(tables.numSstates) * std::size_t(tables.rowLength) : 0;
    tables.valueCeiling.assign(cells, 0.0);
    tables.expectedCeiling.assign(cells, 0.0);
}

void setBoundTables(SearchTables& tables, const double* nextRows) {
    const std::size_t numRows = std::size_t(tables.numPIstates) * std::size_t(tables.numSstates);
    const std::size_t length = std::size_t(tables.rowLength);
    const int nA = tables.numAstates;
    for (std::size_t r = 0; r < numRows; ++r) {
        const double* values = nextRows + r * length;
        double* ceiling = tables.valueCeiling.data() + r * length;
        double running = raisedMarker;
        for (int a = 0; a < nA; ++a) {
            running = raiseCeiling(running, values[a]);
            ceiling[a] = running;
        }
        ceiling[nA] = raisedMarker;
    }
    // expectedCeiling[p][s][a]: sum over i of P[p][i] times the ceiling,
    // plus the margin; then a running maximum over a, so that it never
    // falls as a rises.
    const Model& model = *tables.model;
    const int nP = tables.numPIstates, nS = tables.numSstates;
    for (int p = 0; p < nP; ++p) {
        const double* pPI = model.transitionM.data + std::size_t(p) * model.transitionM.cols;
        for (int s = 0; s < nS; ++s) {
            double* expected = tables.expectedCeiling.data() + (std::size_t(p) * std::size_t(nS) + std::size_t(s)) * length;
            double running = -infinity;
            for (int a = 0; a <= nA; ++a) {
                double sum = 0, magnitude = 0;
                for (int i = 0; i < nP; ++i) {
                    const double* c = tables.valueCeiling.data() + std::size_t(i) * std::size_t(nS) * length + std::size_t(a);
                    const double ceiling = c[std::size_t(s) * length];
                    const double term = ceiling > largestCeiling ? infinity : ceiling * pPI[i];
                    sum += term;
                    magnitude += std::fabs(term);
                }
                const double bound = sum + sumMargin * magnitude;
                if (a == nA) {
                    expected[a] = bound;  // the marker slot: every corner the marker
                } else {
                    running = raiseCeiling(running, bound);
                    expected[a] = running;
                }
            }
        }
    }
    tables.boundsRows = nextRows;
}
