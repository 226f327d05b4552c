// ffi-host: stands in for the matrix-language host. Loads the library by
// path, looks up getDecisionRulesGAUSS by its plain name, passes the 39
// addresses of doubles read from an arguments file, and writes the three
// result buffers as raw little-endian float64 files (and CSV on request).
//
//   ffi-host LIBRARY ARGS_FILE OUT_DIR [--csv]
//
// Exit status: 0 when the export returned 0; 3 when it returned anything
// else; 2 for a usage, file or arguments-file error.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_fields.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(_WIN32)
#define HOST_CDECL __cdecl
#else
#define HOST_CDECL
#endif

typedef int(HOST_CDECL* EntryFn)(double*, double*, double*, double*, double*, double*, double*, double*, double*,
                                 double*, double*, double*, double*, double*, double*, double*, double*, double*,
                                 double*, double*, double*, double*, double*, double*, double*, double*, double*,
                                 double*, double*, double*, double*, double*, double*, double*, double*, double*,
                                 double*, double*, double*);

namespace {

// The export's arguments in order (0-based here), from the field table.
constexpr int numArguments = numExportArguments;
const FieldInfo& argument(int index) { return *exportArgument(index + 1); }
int argumentIndex(std::string_view name) { return modelFields[fieldIndex(name)].argument - 1; }

[[noreturn]] void die(const std::string& message) {
    std::cerr << "ffi-host: " << message << "\n";
    std::exit(2);
}

// A count as the library truncates it, or -1 when it is not a usable size.
double usableCount(const std::vector<double>& v) {
    if (v.empty() || !std::isfinite(v[0])) return -1;
    const double c = std::trunc(v[0]);
    return c >= 0 && c <= 2147483647.0 ? c : -1;
}

#if defined(_WIN32)
// A Windows host built with Microsoft's compiler runs its threads with the
// x87 unit at 53-bit precision (control word 0x27F): the system's default
// on x64 and the C runtime's on x86. A mingw-built program such as this one
// starts at 64 bits (0x37F). The mingw C runtime computes pow and exp on the
// x87 unit, so their last bit follows that setting: take the host's.
// (Microsoft's compiler has the host's setting already.)
void useHostFloatingPointState() {
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
    unsigned short control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    control = static_cast<unsigned short>((control & ~0x0300u) | 0x0200u);
    __asm__ volatile("fldcw %0" : : "m"(control));
#endif
}
#endif

void* loadEntry(const std::string& library) {
#if defined(_WIN32)
    const int n = MultiByteToWideChar(CP_UTF8, 0, library.c_str(), -1, nullptr, 0);
    std::wstring wide(std::size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, library.c_str(), -1, &wide[0], n);
    HMODULE handle = LoadLibraryW(wide.c_str());
    if (handle == nullptr) die("cannot load " + library + " (error " + std::to_string(GetLastError()) + ")");
    FARPROC entry = GetProcAddress(handle, "getDecisionRulesGAUSS");
    if (entry == nullptr) die(library + " has no export getDecisionRulesGAUSS");
    return reinterpret_cast<void*>(entry);
#else
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) die(std::string("cannot load ") + library + ": " + dlerror());
    void* entry = dlsym(handle, "getDecisionRulesGAUSS");
    if (entry == nullptr) die(library + " has no export getDecisionRulesGAUSS");
    return entry;
#endif
}

void writeRaw(const std::string& path, const std::vector<double>& values, std::size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + path);
    // Raw little-endian float64, byte by byte so the host's byte order does not matter.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(bits >> (8 * b));
        out.write(reinterpret_cast<const char*>(bytes), 8);
    }
    if (!out) die("cannot write " + path);
}

void writeCsv(const std::string& path, const std::vector<double>& values, const std::size_t dims[4]) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) die("cannot write " + path);
    out << "a,s,p,t,value\n";
    char number[40];
    std::size_t k = 0;
    for (std::size_t a = 0; a < dims[0]; ++a)
        for (std::size_t s = 0; s < dims[1]; ++s)
            for (std::size_t p = 0; p < dims[2]; ++p)
                for (std::size_t t = 0; t < dims[3]; ++t, ++k) {
                    std::snprintf(number, sizeof number, "%.17g", values[k]);
                    out << a << ',' << s << ',' << p << ',' << t << ',' << number << '\n';
                }
    if (!out) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    bool csv = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--csv") == 0)
            csv = true;
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 3) {
        std::cerr << "usage: ffi-host LIBRARY ARGS_FILE OUT_DIR [--csv]\n";
        return 2;
    }
    const std::string library = positional[0], argsPath = positional[1], outDir = positional[2];

    std::ifstream in(argsPath);
    if (!in) die("cannot read " + argsPath);
    std::vector<std::vector<double>> values(numArguments);
    std::string line;
    int index = 0, lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) die(argsPath + ":" + std::to_string(lineNumber) + ": expected 'name: values'");
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (index >= numArguments)
            die(argsPath + ":" + std::to_string(lineNumber) + ": more than " + std::to_string(numArguments) +
                " arguments");
        if (name != argument(index).name)
            die(argsPath + ":" + std::to_string(lineNumber) + ": expected argument " + std::to_string(index + 1) +
                " '" + argument(index).name + "', found '" + name + "'");
        std::istringstream fields(line.substr(colon + 1));
        std::string field;
        while (fields >> field) {
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(field.c_str(), &end);
            if (end == field.c_str() || *end != '\0' || errno == ERANGE)
                die(argsPath + ":" + std::to_string(lineNumber) + ": '" + field + "' is not a number");
            values[std::size_t(index)].push_back(v);
        }
        ++index;
    }
    if (index != numArguments)
        die(argsPath + ": " + std::to_string(index) + " arguments, " + std::to_string(numArguments) + " expected");

    // Scalars need one value; vectors need as many as their (usable) counts say.
    for (int a = 0; a < numArguments; ++a) {
        std::vector<double>& v = values[std::size_t(a)];
        const FieldInfo& field = argument(a);
        if (field.kind == FieldKind::output) continue;
        double need = 1;
        if (field.kind == FieldKind::vector) {
            need = usableCount(values[std::size_t(argumentIndex(field.against))]);
            if (field.rule == FieldRule::squareMatrix && need >= 0) need = need * need;
        }
        if (field.kind != FieldKind::vector && v.empty()) die(std::string(field.name) + " needs a value");
        if (need >= 0 && double(v.size()) < need)
            die(std::string(field.name) + " has " + std::to_string(v.size()) + " values, " +
                std::to_string(std::int64_t(need)) + " expected");
        v.push_back(0);  // never an empty block
    }

    auto countOf = [&](std::string_view name) { return usableCount(values[std::size_t(argumentIndex(name))]); };
    const double nA = countOf("numAstates"), nS = countOf("numSstates"), nP = countOf("numPIstates"),
                 nT = countOf("numTstates");
    std::size_t valueDims[4] = {0, 0, 0, 0}, ruleDims[4] = {0, 0, 0, 0};
    const double total = nA * nS * nP * nT;
    const bool sized = nA >= 1 && nS >= 1 && nP >= 1 && nT >= 1 && total <= 2147483647.0;
    if (sized) {
        valueDims[0] = ruleDims[0] = std::size_t(nA);
        valueDims[1] = ruleDims[1] = std::size_t(nS);
        valueDims[2] = ruleDims[2] = std::size_t(nP);
        valueDims[3] = std::size_t(nT);
        ruleDims[3] = std::size_t(nT) - 1;
    }
    const std::size_t valueCount = valueDims[0] * valueDims[1] * valueDims[2] * valueDims[3];
    const std::size_t ruleCount = ruleDims[0] * ruleDims[1] * ruleDims[2] * ruleDims[3];
    // Untouched elements stay NaN, so a missing write shows.
    const double unset = std::nan("");
    std::vector<double>& valueOut = values[std::size_t(argumentIndex("valueOut"))];
    std::vector<double>& cRuleOut = values[std::size_t(argumentIndex("cRuleOut"))];
    std::vector<double>& iRuleOut = values[std::size_t(argumentIndex("iRuleOut"))];
    valueOut.assign(valueCount + 1, unset);
    cRuleOut.assign(ruleCount + 1, unset);
    iRuleOut.assign(ruleCount + 1, unset);

    EntryFn entry = reinterpret_cast<EntryFn>(loadEntry(library));
#if defined(_WIN32)
    useHostFloatingPointState();
#endif
    static_assert(numArguments == 39, "EntryFn takes the export's 39 arguments");
    double* p[numArguments];
    for (int a = 0; a < numArguments; ++a) p[a] = values[std::size_t(a)].data();
    const int result = entry(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12],
                             p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23], p[24],
                             p[25], p[26], p[27], p[28], p[29], p[30], p[31], p[32], p[33], p[34], p[35], p[36],
                             p[37], p[38]);
    if (result != 0) {
        std::cerr << "ffi-host: getDecisionRulesGAUSS returned " << result << "\n";
        return 3;
    }

    writeRaw(outDir + "/value.bin", valueOut, valueCount);
    writeRaw(outDir + "/crule.bin", cRuleOut, ruleCount);
    writeRaw(outDir + "/irule.bin", iRuleOut, ruleCount);
    if (csv) {
        writeCsv(outDir + "/value.csv", valueOut, valueDims);
        writeCsv(outDir + "/crule.csv", cRuleOut, ruleDims);
        writeCsv(outDir + "/irule.csv", iRuleOut, ruleDims);
    }
    return 0;
}
