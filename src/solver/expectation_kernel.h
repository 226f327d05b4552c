#pragma once

#include "solver/asset_brackets.h"

// The expectation kernel: the expected next-period value of a range of
// candidates, the inner loop of the fast search.
//
// Bits: each candidate's sum takes its terms in the order of the literal
// search (income states, then shocks) from the same products. Only work:
// candidates are independent, so they are taken in blocks whose sums stay
// in registers.

const int kernelBlock = 8;  // candidates whose expectations are formed together

// Expected next-period value of n candidates: for each k, the sum over
// income states i, then shocks j, of (v * pPI[i]) * pTS[j], with v the
// bilinear interpolation at asset brackets [j * stride + k] between the
// stock rows sLo and sHi. Candidates are independent: they are taken in
// blocks whose sums stay in registers, the innermost loop across a block.
void expectCandidates(const double* nextValue, int rowLength, int numSstates, int numPIstates, int numTSvals,
                      const double* pPI, const double* pTS, int sLo, int sHi, const CandidateBrackets& b, int n,
                      double* sums);
