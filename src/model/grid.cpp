#include "model/grid.h"

void locateOnGrid(const matrix& grid, double x, int& lo, int& hi, double& weight) {
    const int n = int(grid.length());
    if (n == 1) {
        // A single point brackets nothing: report the side, or an exact hit.
        lo = 0;
        hi = 0;
        if (x > grid(0))
            weight = aboveGridCode;
        else if (x < grid(0))
            weight = belowGridCode;
        else
            weight = 1;
        return;
    }
    lo = 0;
    hi = n - 1;
    if (x > grid(n - 1)) {
        weight = aboveGridCode;
        lo = hi - 1;
        return;
    }
    if (x < grid(0)) {
        weight = belowGridCode;
        hi = lo + 1;
        return;
    }
    if (grid(0) > grid(n - 1)) {
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (grid(mid) > x)
                lo = mid;
            else
                hi = mid;
        }
    } else {
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (grid(mid) < x)
                lo = mid;
            else
                hi = mid;
        }
    }
    if (grid(lo) == grid(hi))
        weight = 1;
    else
        weight = (x - grid(lo)) / (grid(hi) - grid(lo));
}

void locateDescending(const Model& model, Array& Anext, Array& aLo, Array& aHi, Array& aWeight) {
    const matrix& A = model.Astates;
    const int nA = int(A.length());
    int k = Anext.firstFreeLength() - 1;

    auto write = [&](int pos, double lo, double hi, double w) {
        aLo.ref(pos) = lo;
        aHi.ref(pos) = hi;
        aWeight.ref(pos) = w;
    };

    while (k >= 0 && Anext.value(k) < A(0)) {
        write(k, 0, 0, belowGridCode);
        --k;
    }
    if (k < 0) return;

    int i = 1;
    while (k >= 0) {
        if (i > nA - 1) break;
        const double v = Anext.value(k);
        while (i <= nA - 1 && v >= A(i)) ++i;  // a NaN stops the advance
        if (i <= nA - 1) {
            write(k, i - 1, i, (v - A(i - 1)) / (A(i) - A(i - 1)));
            --k;
            continue;
        }
        if (v == A(nA - 1)) {
            write(k, nA - 2, nA - 1, 1);
            --k;
        }
        break;
    }
    for (; k >= 0; --k) write(k, nA - 1, nA - 1, aboveGridCode);
}
