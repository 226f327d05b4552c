#include "solver/expectation_kernel.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Candidates k0 .. k0 + W - 1 of expectCandidates, their
// sums held in registers through every income state and shock. Each sum
// takes its terms in the order of the loops: income states, then shocks.
// The brackets past n (up to the stride, a multiple of the block) hold valid
// indices, so a short last block reads them and drops their sums.
template <int W>
inline void expectBlock(const double* __restrict nextValue, std::size_t stockStep,
                        std::size_t stride, int numPIstates, int numTSvals, const double* __restrict pPI,
                        const double* __restrict pTS, std::size_t loOffset, std::size_t hiOffset,
                        const CandidateBrackets& b, int k0, int n, double* __restrict sums) {
    double s[W];
    for (int q = 0; q < W; ++q) s[q] = 0;
    for (int i = 0; i < numPIstates; ++i) {
        const double* __restrict rowLo = nextValue + std::size_t(i) * stockStep + loOffset;
        const double* __restrict rowHi = nextValue + std::size_t(i) * stockStep + hiOffset;
        const double pi = pPI[i];
        for (int j = 0; j < numTSvals; ++j) {
            const std::size_t o = std::size_t(j) * stride + std::size_t(k0);
            const std::int32_t* __restrict lo = b.lo.data() + o;
            const std::int32_t* __restrict hi = b.hi.data() + o;
            const double* __restrict wLoLo = b.wLoLo.data() + o;
            const double* __restrict wLoHi = b.wLoHi.data() + o;
            const double* __restrict wHiLo = b.wHiLo.data() + o;
            const double* __restrict wHiHi = b.wHiHi.data() + o;
            const double pj = pTS[j];
            for (int q = 0; q < W; ++q) {
                double r = rowLo[lo[q]] * wLoLo[q];
                r = rowHi[lo[q]] * wLoHi[q] + r;
                r = rowLo[hi[q]] * wHiLo[q] + r;
                r = rowHi[hi[q]] * wHiHi[q] + r;
                s[q] = (r * pi) * pj + s[q];
            }
        }
    }
    const int m = n - k0 < W ? n - k0 : W;
    for (int q = 0; q < m; ++q) sums[k0 + q] = s[q];
}

#if defined(__SSE2__)
// expectBlock with two candidates to a register: each lane takes the
// operations of the scalar loop in its order (packed products and sums
// round each lane as the scalar ones do), so every sum has the same bits.
template <int W>
inline void expectBlockPaired(const double* __restrict nextValue, std::size_t stockStep, std::size_t stride,
                              int numPIstates, int numTSvals, const double* __restrict pPI,
                              const double* __restrict pTS, std::size_t loOffset, std::size_t hiOffset,
                              const CandidateBrackets& b, int k0, int n, double* __restrict sums) {
    static_assert(W % 2 == 0, "pairs of candidates");
    __m128d s[W / 2];
    for (int q = 0; q < W / 2; ++q) s[q] = _mm_setzero_pd();
    for (int i = 0; i < numPIstates; ++i) {
        const double* __restrict rowLo = nextValue + std::size_t(i) * stockStep + loOffset;
        const double* __restrict rowHi = nextValue + std::size_t(i) * stockStep + hiOffset;
        const __m128d pi = _mm_set1_pd(pPI[i]);
        for (int j = 0; j < numTSvals; ++j) {
            const std::size_t o = std::size_t(j) * stride + std::size_t(k0);
            const std::int32_t* __restrict lo = b.lo.data() + o;
            const std::int32_t* __restrict hi = b.hi.data() + o;
            const double* __restrict wLoLo = b.wLoLo.data() + o;
            const double* __restrict wLoHi = b.wLoHi.data() + o;
            const double* __restrict wHiLo = b.wHiLo.data() + o;
            const double* __restrict wHiHi = b.wHiHi.data() + o;
            const __m128d pj = _mm_set1_pd(pTS[j]);
            for (int q = 0; q < W / 2; ++q) {
                const int q0 = 2 * q, q1 = 2 * q + 1;
                const __m128d loLo = _mm_set_pd(rowLo[lo[q1]], rowLo[lo[q0]]);
                const __m128d loHi = _mm_set_pd(rowHi[lo[q1]], rowHi[lo[q0]]);
                const __m128d hiLo = _mm_set_pd(rowLo[hi[q1]], rowLo[hi[q0]]);
                const __m128d hiHi = _mm_set_pd(rowHi[hi[q1]], rowHi[hi[q0]]);
                __m128d r = _mm_mul_pd(loLo, _mm_loadu_pd(wLoLo + q0));
                r = _mm_add_pd(_mm_mul_pd(loHi, _mm_loadu_pd(wLoHi + q0)), r);
                r = _mm_add_pd(_mm_mul_pd(hiLo, _mm_loadu_pd(wHiLo + q0)), r);
                r = _mm_add_pd(_mm_mul_pd(hiHi, _mm_loadu_pd(wHiHi + q0)), r);
                s[q] = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(r, pi), pj), s[q]);
            }
        }
    }
    double out[W];
    for (int q = 0; q < W / 2; ++q) _mm_storeu_pd(out + 2 * q, s[q]);
    const int m = n - k0 < W ? n - k0 : W;
    for (int q = 0; q < m; ++q) sums[k0 + q] = out[q];
}
#define DURABLES_PAIRED_BLOCK expectBlockPaired
#else
#define DURABLES_PAIRED_BLOCK expectBlock
#endif

}  // namespace

void expectCandidates(const double* nextValue, int rowLength, int numSstates, int numPIstates, int numTSvals,
                      const double* pPI, const double* pTS, int sLo, int sHi, const CandidateBrackets& b, int n,
                      double* sums) {
    const std::size_t length = std::size_t(rowLength);
    const std::size_t stockStep = std::size_t(numSstates) * length;
    const std::size_t stride = std::size_t(b.stride);
    const std::size_t loOffset = std::size_t(sLo) * length, hiOffset = std::size_t(sHi) * length;
    // Whole blocks of eight, then of four (the last may be three), then two or one.
    int k = 0;
    for (; n - k >= 8; k += 8)
        DURABLES_PAIRED_BLOCK<8>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
    for (; n - k >= 3; k += 4)
        DURABLES_PAIRED_BLOCK<4>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
    if (n - k == 2)
        DURABLES_PAIRED_BLOCK<2>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
    else if (n - k == 1)
        expectBlock<1>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
}
