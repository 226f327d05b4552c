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
    if (x > grid(n - 1)) {
        weight = aboveGridCode;
        lo = n - 2;
        hi = n - 1;
        return;
    }
    if (x < grid(0)) {
        weight = belowGridCode;
        lo = 0;
        hi = 1;
        return;
    }
    // The bisection on the points themselves (the vector's shape is checked
    // above), in locals that the outputs cannot alias, without branches.
    const double* g = grid.data;
    int l = 0, h = n - 1;
    if (g[0] > g[n - 1]) {
        while (h - l > 1) {
            const int mid = (l + h) / 2;
            const int right = -int(g[mid] > x);  // all ones: x lies right of mid
            l = (mid & right) | (l & ~right);
            h = (h & right) | (mid & ~right);
        }
    } else {
        while (h - l > 1) {
            const int mid = (l + h) / 2;
            const int right = -int(g[mid] < x);  // all ones: x lies right of mid
            l = (mid & right) | (l & ~right);
            h = (h & right) | (mid & ~right);
        }
    }
    lo = l;
    hi = h;
    if (g[l] == g[h])
        weight = 1;
    else
        weight = (x - g[l]) / (g[h] - g[l]);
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
