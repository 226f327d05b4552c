// One call of the library decoded from a fuzzer's bytes, the buffers it
// needs, and the checks every outcome must pass. Shared by the fuzz targets
// and the seed converter.
//
// Byte format (every field is optional: bytes that run out decode to a
// benign default, so any byte string is an input):
//   byte 0         flags: bit 0 set leaves Astates, Sstates and Cdec in the
//                  decoded order (clear: sorted); bit 1 set scales
//                  TSprobabilities and each row of transitionM to sum 1
//   byte 1         options of the C API target (threads, files, cancel)
//   byte 2         a choice byte of the C API target (NULL pointers, cancel period)
//   8 counts       numTstates numAstates numSstates numPIstates numCdecs
//                  numIdecs numTSvals wageHikeLength        (count code)
//   8 integers     cWindowDown cWindowUp iWindowDown iWindowUp IdecZeroIndex
//                  PIgrowthStop Hikestart AfloorFnVersion    (integer code)
//   10 parameters  downpaymentR delta R PIgrowthR incomeLevelAtHike theta
//                  rho beta FDC_multiplier lnIncomeLevel     (number code)
//   10 vectors     Tstates Astates Sstates PIstates Cdec Idec TSvals
//                  TSprobabilities transitionM wageHike, element by element
//                  (number code; missing elements are their index)
// Codes, by their first byte c (255: the 8 bytes of a double follow,
// little-endian; 254: one more byte b follows):
//   count     c < 128: 1 + c % 4; c < 192: 1 + c % 8; c < 254: a value
//             from the special table (absurd, non-integer, limits); 254: b
//   integer   c < 160: small whole numbers; c < 254: special table; 254: b - 128
//   number    c < 160: (c - 64) / 16; c < 254: special table (NaN,
//             infinities, limits, subnormals, usual parameters)
//
// Sizes stay small so that each run is fast: a valid count is cut to a
// per-vector limit (periods to 6) and its vector holds exactly that many
// doubles. A valid count beyond 64 is passed unchanged with an empty vector
// and the call made invalid by a negative cWindowDown: the library must
// refuse it before it reads anything. An invalid count is passed unchanged
// with an empty vector. Output buffers hold exactly the elements the
// passed counts give (none when a count is invalid).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "model/model_fields.h"

namespace fuzzcase {

constexpr double dmax = std::numeric_limits<double>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double marker = -dmax;  // the below-grid marker and the value of an infeasible state

// The export's counts, integer settings and parameters, each group in the
// order of the field table (model/model_fields.def); the vectors in the
// order of the format.
enum Count { nT, nA, nS, nPI, nC, nI, nTS, nHike, numCounts };
enum Integer { cDown, cUp, iDown, iUp, idecZero, growthStop, hikeStart, afloor, numIntegers };
enum Param { downpaymentR, delta, R, PIgrowthR, incomeLevelAtHike, theta, rho, beta, FDC, lnIncome, numParams };
enum Vector { vT, vA, vS, vPI, vC, vI, vTS, vTSP, vTM, vHike, numVectors };

// The names of the export's fields of one kind, in table order.
template <std::size_t N>
constexpr std::array<std::string_view, N> exportFields(FieldKind kind) {
    std::array<std::string_view, N> names{};
    std::size_t n = 0;
    for (const FieldInfo& f : modelFields)
        if (f.argument != 0 && f.kind == kind && n < N) names[n++] = f.name;
    return names;
}

constexpr int numExportFields(FieldKind kind) {
    int n = 0;
    for (const FieldInfo& f : modelFields) n += f.argument != 0 && f.kind == kind;
    return n;
}

constexpr auto countNames = exportFields<numCounts>(FieldKind::count);
constexpr auto integerNames = exportFields<numIntegers>(FieldKind::setting);
constexpr auto paramNames = exportFields<numParams>(FieldKind::real);
constexpr std::array<std::string_view, numVectors> vectorNames = {
    "Tstates", "Astates", "Sstates", "PIstates", "Cdec", "Idec", "TSvals", "TSprobabilities", "transitionM", "wageHike"};
// The count giving each vector's length (transitionM: its square).
constexpr Count vectorCount[numVectors] = {nT, nA, nS, nPI, nC, nI, nTS, nTS, nPI, nHike};

static_assert(numExportFields(FieldKind::count) == numCounts && numExportFields(FieldKind::setting) == numIntegers &&
                  numExportFields(FieldKind::real) == numParams && numExportFields(FieldKind::vector) == numVectors,
              "the format holds every input argument of the export once");
// Each vector has its table count; the integers the decoder treats apart
// (the windows, IdecZeroIndex) have their table rules.
constexpr bool formatMatchesTheTable() {
    for (int v = 0; v < numVectors; ++v) {
        const int f = fieldIndex(vectorNames[v]);
        if (f < 0 || modelFields[f].kind != FieldKind::vector || modelFields[f].against != countNames[vectorCount[v]] ||
            (modelFields[f].rule == FieldRule::squareMatrix) != (v == vTM))
            return false;
        for (int w = 0; w < v; ++w)
            if (vectorNames[w] == vectorNames[v]) return false;
    }
    for (int i = 0; i < numIntegers; ++i) {
        const FieldRule rule = modelFields[fieldIndex(integerNames[i])].rule;
        if ((rule == FieldRule::window) != (i <= iUp) || (rule == FieldRule::indexFromOne) != (i == idecZero))
            return false;
    }
    return true;
}
static_assert(formatMatchesTheTable(), "fuzz_case.h: the vectors, their counts or the integers disagree with the field table");

// Kept length of each count's vector, and the limit a valid count is cut to.
constexpr int countLimit[numCounts] = {5, 8, 6, 3, 8, 6, 3, 6};
constexpr double readLimit = 64;
constexpr double maxCount = 2147483647.0;

const double specialCounts[] = {0,
                                -0.0,
                                -5,
                                -1,
                                0.5,
                                0.999,
                                2.5,
                                7.99,
                                std::nan(""),
                                inf,
                                -inf,
                                1e300,
                                -1e300,
                                2147483647.0,
                                2147483647.5,
                                2147483648.0,
                                4294967296.0,
                                4294967297.0,
                                9.3e18,
                                1e6,
                                65536,
                                46341,
                                46340,
                                3e9,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                1 + 1e-15,
                                1 - 1e-16};
const double specialIntegers[] = {std::nan(""), inf, -inf, -1, -0.5, 0.5, -0.0, 1e300, -1e300, 2147483648.0,
                                  2147483647.0, 1e6, 1e6 + 0.5, 1000001, -1e6, -1000001, 9.3e18, 0.999, 1.5,
                                  dmax, -dmax, 2.9999999999999996};
const double specialNumbers[] = {0,
                                 -0.0,
                                 1,
                                 -1,
                                 0.5,
                                 2,
                                 std::nan(""),
                                 -std::nan(""),
                                 inf,
                                 -inf,
                                 dmax,
                                 -dmax,
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 1e300,
                                 -1e300,
                                 1e-300,
                                 1e308,
                                 1e-308,
                                 0.95,
                                 1.02,
                                 0.1,
                                 0.2,
                                 0.3,
                                 1e160,
                                 1e200,
                                 2147483648.0,
                                 -2147483648.0,
                                 1 + 2.220446049250313e-16,
                                 1 - 1.1102230246251565e-16,
                                 709.78,
                                 710,
                                 -745,
                                 -100,
                                 100};

constexpr double defaultParams[numParams] = {0.2, 0.1, 1.02, 0, 0, 0.3, 2, 0.95, 0.05, 0};

// A NaN with a payload no computation makes: an element still holding it
// was never written.
inline double sentinel() {
    const std::uint64_t bits = 0x7ff4dead0000beefULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline bool isSentinel(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0x7ff4dead0000beefULL;
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    bool more() const { return n > 0; }
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    double raw() {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= std::uint64_t(byte()) << (8 * k);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return isSentinel(v) ? std::nan("") : v;  // the sentinel marks unwritten outputs only
    }
};

template <std::size_t N>
double pick(const double (&table)[N], unsigned c) {
    return table[c % N];
}

inline double readCount(Reader& r, double fallback) {
    if (!r.more()) return fallback;
    const unsigned c = r.byte();
    if (c < 128) return 1 + c % 4;
    if (c < 192) return 1 + c % 8;
    if (c < 254) return pick(specialCounts, c - 192);
    if (c == 254) return r.byte();
    return r.raw();
}

inline double readInteger(Reader& r, double fallback, int smallMod, int smallOffset) {
    if (!r.more()) return fallback;
    const unsigned c = r.byte();
    if (c < 160) return double(int(c % unsigned(smallMod)) + smallOffset);
    if (c < 254) return pick(specialIntegers, c - 160);
    if (c == 254) return double(int(r.byte()) - 128);
    return r.raw();
}

inline double readNumber(Reader& r, double fallback) {
    if (!r.more()) return fallback;
    const unsigned c = r.byte();
    if (c < 160) return (double(c) - 64) / 16;
    if (c < 254) return pick(specialNumbers, c - 160);
    if (c == 254) return double(int(r.byte()) - 128);
    return r.raw();
}

inline bool countValid(double v, double minimum) {
    return std::isfinite(v) && std::trunc(v) >= minimum && std::trunc(v) <= maxCount;
}

// A heap block of exactly n doubles; with n = 0 a distinct address with no
// element behind it, so that any access is out of bounds for the sanitizers.
struct Block {
    std::size_t n = 0;
    std::unique_ptr<double[]> p;
    Block() : p(new double[0]) {}
    Block(std::size_t size, double fill) : n(size), p(new double[size]) {
        for (std::size_t e = 0; e < n; ++e) p[e] = fill;
    }
    explicit Block(const std::vector<double>& v) : n(v.size()), p(new double[v.size()]) {
        for (std::size_t e = 0; e < n; ++e) p[e] = v[e];
    }
    double* data() const { return p.get(); }
    std::vector<double> values() const { return std::vector<double>(p.get(), p.get() + n); }
    bool holds(const std::vector<double>& v) const {
        return v.size() == n && (n == 0 || std::memcmp(v.data(), p.get(), n * sizeof(double)) == 0);
    }
};

struct Case {
    std::uint8_t flags = 0, options = 0, choice = 0;
    double count[numCounts];      // as passed to the export
    double integer[numIntegers];  // as passed to the export (IdecZeroIndex counted from 1)
    double param[numParams];
    std::vector<double> vec[numVectors];  // exactly the elements passed
    bool countsValid = true;    // every count valid, as the library must judge it
    bool forcedInvalid = false;  // a valid count beyond 64: cWindowDown made -1
    std::size_t valueLength = 0, ruleLength = 0;
    std::size_t kept[numCounts] = {};

    std::int64_t periods() const { return std::int64_t(kept[nT]); }
};

inline void sortNanLast(std::vector<double>& v) {
    auto nan = std::stable_partition(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
    std::sort(v.begin(), nan);
}

inline Case decode(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    Case k;
    k.flags = r.byte();
    k.options = r.byte();
    k.choice = r.byte();

    double minimum[numCounts];
    for (int c = 0; c < numCounts; ++c)
        minimum[c] = modelFields[fieldIndex(countNames[c])].rule == FieldRule::atLeastZero ? 0 : 1;
    const double fallbackCount[numCounts] = {3, 3, 2, 2, 3, 2, 2, 0};
    std::size_t toRead[numCounts] = {};
    for (int c = 0; c < numCounts; ++c) {
        double v = readCount(r, fallbackCount[c]);
        if (!countValid(v, minimum[c])) {
            k.countsValid = false;
        } else if (std::trunc(v) > readLimit) {
            k.forcedInvalid = true;
        } else {
            toRead[c] = std::size_t(std::trunc(v));
            k.kept[c] = std::min<std::size_t>(toRead[c], std::size_t(countLimit[c]));
            if (k.kept[c] != toRead[c]) v = double(k.kept[c]);  // cut: pass the kept length
        }
        k.count[c] = v;
    }
    if (!k.countsValid || k.forcedInvalid) {
        // Nothing may be read: every vector of a count that cannot be held is empty.
        for (int c = 0; c < numCounts; ++c)
            if (!countValid(k.count[c], minimum[c]) || std::trunc(k.count[c]) > readLimit) toRead[c] = k.kept[c] = 0;
    }

    const double fallbackInteger[numIntegers] = {1, 1, 1, 1, 1, 100, 0, 0};
    for (int i = 0; i < numIntegers; ++i) {
        if (i == idecZero) {
            const int n = k.kept[nI] > 0 ? int(k.kept[nI]) : 1;
            k.integer[i] = readInteger(r, fallbackInteger[i], n + 1, 0);  // 0 .. n: mostly valid
        } else if (i <= iUp) {
            k.integer[i] = readInteger(r, fallbackInteger[i], 10, 0);
        } else {
            k.integer[i] = readInteger(r, fallbackInteger[i], 24, -4);
        }
    }
    for (int p = 0; p < numParams; ++p) k.param[p] = readNumber(r, defaultParams[p]);

    for (int v = 0; v < numVectors; ++v) {
        const std::size_t read = toRead[vectorCount[v]], kept = k.kept[vectorCount[v]];
        const std::size_t length = v == vTM ? read * read : read, keep = v == vTM ? kept * kept : kept;
        std::vector<double> all;
        for (std::size_t e = 0; e < length; ++e) all.push_back(readNumber(r, double(e)));
        if (v == vTM) {
            // The kept block is the top-left kept x kept corner, row by row.
            const std::size_t full = toRead[nPI], n = k.kept[nPI];
            for (std::size_t row = 0; row < n; ++row)
                for (std::size_t col = 0; col < n; ++col) k.vec[v].push_back(all[row * full + col]);
        } else {
            k.vec[v].assign(all.begin(), all.begin() + std::ptrdiff_t(keep));
        }
    }
    if ((k.flags & 1) == 0)
        for (int v : {vA, vS, vC}) sortNanLast(k.vec[v]);
    if (k.flags & 2) {
        auto scale = [](double* p, std::size_t n) {
            double sum = 0;
            for (std::size_t e = 0; e < n; ++e) sum += p[e];
            if (std::isfinite(sum) && sum > 0)
                for (std::size_t e = 0; e < n; ++e) p[e] /= sum;
        };
        scale(k.vec[vTSP].data(), k.vec[vTSP].size());
        const std::size_t n = k.kept[nPI];
        for (std::size_t row = 0; row < n; ++row) scale(k.vec[vTM].data() + row * n, n);
    }
    if (k.forcedInvalid) k.integer[cDown] = -1;

    if (k.countsValid && !k.forcedInvalid) {
        const double cells = double(k.kept[nA]) * double(k.kept[nS]) * double(k.kept[nPI]);
        k.valueLength = std::size_t(cells) * k.kept[nT];
        k.ruleLength = std::size_t(cells) * (k.kept[nT] - 1);
    }
    return k;
}

// ---- The encoder, for seeds: every field as the raw bits of a double. ----

inline void putRaw(std::string& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out += char(255);
    for (int k = 0; k < 8; ++k) out += char((bits >> (8 * k)) & 0xff);
}

// Fields in the order of the format above; vectors as given.
inline std::string encode(std::uint8_t flags, std::uint8_t options, std::uint8_t choice,
                          const double (&counts)[numCounts], const double (&integers)[numIntegers],
                          const double (&params)[numParams], const std::vector<double> (&vectors)[numVectors]) {
    std::string out;
    out += char(flags);
    out += char(options);
    out += char(choice);
    for (double v : counts) putRaw(out, v);
    for (double v : integers) putRaw(out, v);
    for (double v : params) putRaw(out, v);
    for (const auto& v : vectors)
        for (double x : v) putRaw(out, x);
    return out;
}

// ---- Checks: a failed check prints what failed and aborts (a finding). ----

inline int reportFd = 2;

[[noreturn]] inline void finding(const char* what) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "\n==durables fuzz check failed: %s\n", what);
    if (n > 0) {
        ssize_t ignored = ::write(reportFd, line, std::size_t(n));
        (void)ignored;
    }
    std::abort();
}

#define FUZZ_CHECK(cond)                                                     \
    do {                                                                     \
        if (!(cond)) ::fuzzcase::finding(#cond " (" __FILE__ ":" FUZZ_LINE ")"); \
    } while (0)
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_LINE FUZZ_STR(__LINE__)

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// v is a copy of an element of grid (a NaN of any payload stands for any NaN).
inline bool memberBits(double v, const std::vector<double>& grid) {
    for (double g : grid)
        if (sameBits(v, g) || (std::isnan(v) && std::isnan(g))) return true;
    return false;
}

// The three output buffers of one call, exactly as long as the counts say.
struct Outputs {
    Block value, crule, irule;
    explicit Outputs(const Case& k)
        : value(k.valueLength, sentinel()), crule(k.ruleLength, sentinel()), irule(k.ruleLength, sentinel()) {}
    bool untouched() const {
        for (const Block* b : {&value, &crule, &irule})
            for (std::size_t e = 0; e < b->n; ++e)
                if (!isSentinel(b->p[e])) return false;
        return true;
    }
    bool same(const Outputs& o) const {
        return value.holds(o.value.values()) && crule.holds(o.crule.values()) && irule.holds(o.irule.values());
    }
};

// Periods first..numT-2 of the rules and first..numT-1 of the value are
// complete and obey the documented contract; earlier periods are untouched.
inline void checkSolved(const Case& k, const Outputs& o, std::size_t first) {
    const std::size_t numT = k.kept[nT], cells = numT == 0 ? 0 : k.valueLength / numT;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        FUZZ_CHECK(o.value.p[cell * numT + numT - 1] == 0);
        for (std::size_t t = 0; t + 1 < numT; ++t) {
            const double v = o.value.p[cell * numT + t];
            const double c = o.crule.p[cell * (numT - 1) + t], i = o.irule.p[cell * (numT - 1) + t];
            if (t < first) {
                FUZZ_CHECK(isSentinel(v) && isSentinel(c) && isSentinel(i));
                continue;
            }
            // Never NaN, never minus infinity: only strictly better values replace the start.
            FUZZ_CHECK(!std::isnan(v));
            FUZZ_CHECK(v >= marker);
            if (v == marker) {
                FUZZ_CHECK(c == -1 && i == -1);
            } else {
                FUZZ_CHECK(memberBits(c, k.vec[vC]));
                FUZZ_CHECK(memberBits(i, k.vec[vI]));
            }
        }
    }
}

// The C API's whole number for a double the export truncates; values
// the export refuses map to values the C API refuses.
inline std::int64_t toInt64(double x, std::int64_t ifNotFinite) {
    if (!std::isfinite(x)) return ifNotFinite;
    if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(std::trunc(x));
}

}  // namespace fuzzcase
