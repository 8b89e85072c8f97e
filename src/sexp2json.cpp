#include "sexp2json.h"

#include "rguard.h"

#include <R_ext/Memory.h>  // vmaxget, vmaxset
#include <R_ext/Utils.h>   // R_CheckStack2
#ifndef _WIN32
#include <langinfo.h>
#include <strings.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The Windows builds let R's translation decide, which costs a guarded call per string.
bool SEXP2JSON::nativeIsUtf8() {
#ifdef _WIN32
    return false;
#else
    return strcasecmp(nl_langinfo(CODESET), "UTF-8") == 0;
#endif
}

namespace {

const R_xlen_t excerptLimit = 15;     // elements or names in an excerpt
const R_xlen_t fullLimit = 1000000;   // elements of one atomic value in a full description
const R_xlen_t chunkSize = 512;       // elements read per guarded call (vectors without data pointer)
const int stackCheckEvery = 16;           // levels of lists in lists between stack checks
const size_t stackReserve = 512 * 1024;  // C stack kept for those levels and for R to catch its
                                         // stack error (about 100 KB)

picojson::value text(const char *s) { return picojson::value(std::string(s)); }

// Whole numbers (integer elements, counts, dimensions) go out as integers: the same text as
// a double's, written much faster.
picojson::value number(R_xlen_t n) { return picojson::value(static_cast<int64_t>(n)); }

// The length of a vector; an alternative representation computes it in its class's code.
R_xlen_t lengthOf(SEXP x) {
    return ALTREP(x) ? RGuard::call([&] { return Rf_xlength(x); }) : Rf_xlength(x);
}

/* ---- Reading elements ---- */

void readRegion(SEXP x, R_xlen_t from, R_xlen_t n, int *into) {
    if (TYPEOF(x) == LGLSXP) LOGICAL_GET_REGION(x, from, n, into);
    else INTEGER_GET_REGION(x, from, n, into);
}
void readRegion(SEXP x, R_xlen_t from, R_xlen_t n, double *into) { REAL_GET_REGION(x, from, n, into); }
void readRegion(SEXP x, R_xlen_t from, R_xlen_t n, Rcomplex *into) { COMPLEX_GET_REGION(x, from, n, into); }
void readRegion(SEXP x, R_xlen_t from, R_xlen_t n, Rbyte *into) { RAW_GET_REGION(x, from, n, into); }

// The data pointer of a vector, or nullptr for one that has none (compact sequences,
// deferred string conversions, other alternative representations).
const void *dataOf(SEXP x) {
    return ALTREP(x) ? RGuard::call([&] { return DATAPTR_OR_NULL(x); }) : DATAPTR_OR_NULL(x);
}

// Calls `use` with elements 0 to n - 1 of `x`, whose elements have the C type T (numbers,
// complex numbers or bytes). A vector with a data pointer is read directly. One without
// is read in chunks through its class's code, which may allocate or fail, so each chunk
// is read under the guard.
template <typename T, typename Use>
void forEachElement(SEXP x, R_xlen_t n, Use use) {
    if (n <= 0) return;
    if (const void *data = dataOf(x)) {
        const T *elements = static_cast<const T *>(data);
        for (R_xlen_t i = 0; i < n; i++) use(elements[i]);
        return;
    }
    T chunk[chunkSize];
    for (R_xlen_t from = 0; from < n; from += chunkSize) {
        R_xlen_t count = std::min(chunkSize, n - from);
        RGuard::call([&] { readRegion(x, from, count, chunk); });
        for (R_xlen_t i = 0; i < count; i++) use(chunk[i]);
    }
}

/* ---- Strings ---- */

// Whether R's translation to the native encoding may change the string. ASCII and native
// strings never need it. "bytes" strings pass unchanged, as text passes between R and the
// clients everywhere else (R refuses to translate them). `nativeUtf8`: R's native
// encoding is UTF-8.
bool needsTranslation(SEXP c, bool nativeUtf8) {
    switch (Rf_getCharCE(c)) {
    case CE_UTF8: return !nativeUtf8;
    case CE_LATIN1: return true;
    default: return false;
    }
}

// The text of one element string in R's native encoding, as R hands it out: its bytes
// stay valid while the string is protected and R's transient stack is not given back.
// R's missing string reads "NA".
struct Text {
    const char *chars;
    size_t length;
    bool missing;
};

// An R object kept from R's garbage collector for the life of the holder, whatever way
// the holder's scope is left.
class Held {
public:
    explicit Held(SEXP x) : object(x) {
        if (object != R_NilValue) RGuard::call([x] { R_PreserveObject(x); });
    }
    ~Held() {
        if (object != R_NilValue) R_ReleaseObject(object);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    SEXP object;
};

// Reads the texts of elements from to from + count - 1 into `into`. Runs inside the guard:
// the class code of a vector without data pointer, Rf_getCharCE, CHAR and the translation
// can all allocate or fail. Strings that the class code makes afresh are reachable from
// nothing: each goes into `held` before the next allocation, so that it lives until the
// chunk is copied.
void readTexts(SEXP x, const SEXP *data, SEXP held, R_xlen_t from, R_xlen_t count, Text *into) {
    const bool nativeUtf8 = SEXP2JSON::nativeIsUtf8();  // once a chunk, not once a string
    for (R_xlen_t i = 0; i < count; i++) {
        SEXP c;
        if (data) {
            c = data[from + i];
        } else {
            c = STRING_ELT(x, from + i);
            SET_STRING_ELT(held, i, c);
        }
        Text &text = into[i];
        text.missing = c == NA_STRING;
        if (needsTranslation(c, nativeUtf8)) {
            text.chars = Rf_translateChar(c);
            text.length = strlen(text.chars);
        } else {
            text.chars = CHAR(c);
            text.length = LENGTH(c);
        }
    }
}

// Calls `use` with the texts of elements 0 to n - 1 of the character vector `x`, read in
// chunks with one guarded call each.
template <typename Use>
void forEachText(SEXP x, R_xlen_t n, Use use) {
    if (n <= 0) return;
    const SEXP *data = static_cast<const SEXP *>(dataOf(x));
    const R_xlen_t size = std::min(chunkSize, n);
    SEXP held = data ? R_NilValue : RGuard::call([size] { return Rf_allocVector(STRSXP, size); });
    Held holding(held);
    Text chunk[chunkSize];
    for (R_xlen_t from = 0; from < n; from += chunkSize) {
        const R_xlen_t count = std::min(chunkSize, n - from);
        // Translations live on R's transient stack: given back once copied. When a read
        // fails, R resets that stack itself.
        const void *top = vmaxget();
        RGuard::call([&] { readTexts(x, data, held, from, count, chunk); });
        for (R_xlen_t i = 0; i < count; i++) use(chunk[i]);
        vmaxset(top);
    }
}

std::string textOf(const Text &text) { return std::string(text.chars, text.length); }

/* ---- Element encodings ---- */

// R stores only 0, 1 and NA; other stored values (left by native code) read as true in a
// scalar and as false in a longer vector.
picojson::value encodeLogical(int v, bool scalar) {
    if (v == NA_LOGICAL) return text("NA");
    return picojson::value(scalar ? v != 0 : v == 1);
}

picojson::value encodeInteger(int v) {
    return v == NA_INTEGER ? text("NA_integer_") : number(v);
}

// JSON has no NaN or infinity: those become fixed texts, NA tested first since it is a NaN.
picojson::value encodeReal(double v) {
    if (std::isnan(v)) return text(R_IsNA(v) ? "NA_real_" : "NaN");
    if (std::isinf(v)) return text("Inf");
    return picojson::value(v);
}

picojson::value encodeComplex(const Rcomplex &v) {
    if (std::isnan(v.r) || std::isnan(v.i)) return text("NaN");
    if (std::isinf(v.r) || std::isinf(v.i)) return text("Inf");
    picojson::object parts;
    parts["imaginary"] = picojson::value(v.i);
    parts["real"] = picojson::value(v.r);
    return picojson::value(std::move(parts));
}

picojson::value encodeString(const Text &t) {
    return t.missing ? text("NA_character_") : picojson::value(textOf(t));
}

picojson::value encodeRaw(Rbyte b) {
    static const char digits[] = "0123456789abcdef";
    const char hex[3] = {digits[b >> 4], digits[b & 15], 0};
    return text(b < 16 ? hex + 1 : hex);
}

// The first n elements of the atomic vector x as an array; the one element as a bare value
// when x has length 1. Other kinds give an empty array.
picojson::value encodeElements(SEXP x, R_xlen_t length, R_xlen_t n) {
    const bool scalar = length == 1;
    picojson::array out;
    out.reserve(n);
    auto add = [&](picojson::value v) { out.push_back(std::move(v)); };
    switch (TYPEOF(x)) {
    case LGLSXP: forEachElement<int>(x, n, [&](int v) { add(encodeLogical(v, scalar)); }); break;
    case INTSXP: forEachElement<int>(x, n, [&](int v) { add(encodeInteger(v)); }); break;
    case REALSXP: forEachElement<double>(x, n, [&](double v) { add(encodeReal(v)); }); break;
    case CPLXSXP: forEachElement<Rcomplex>(x, n, [&](const Rcomplex &v) { add(encodeComplex(v)); }); break;
    case STRSXP: forEachText(x, n, [&](const Text &t) { add(encodeString(t)); }); break;
    case RAWSXP: forEachElement<Rbyte>(x, n, [&](Rbyte v) { add(encodeRaw(v)); }); break;
    default: break;
    }
    if (scalar && !out.empty()) return std::move(out.front());
    return picojson::value(std::move(out));
}

R_xlen_t limitedCount(R_xlen_t length, R_xlen_t max) { return max > 0 && max < length ? max : length; }

const char *atomicTypeName(int type) {
    switch (type) {
    case LGLSXP: return "boolean";
    case INTSXP: return "integer";
    case REALSXP: return "float";
    case CPLXSXP: return "complex";
    case STRSXP: return "string";
    case RAWSXP: return "byte";
    default: return "";
    }
}

// Names of kinds that are neither atomic nor lists.
const char *otherKindName(int type) {
    switch (type) {
    case NILSXP: return "null";
    case CLOSXP: return "function";
    case S4SXP: return "class";
    case ENVSXP: return "environment";
    case SYMSXP: return "symbol";
    case LISTSXP: return "pairlist";
    case PROMSXP: return "promise";
    case LANGSXP: return "language";
    case CHARSXP: return "char";
    case DOTSXP: return "dotdotdot";
    case ANYSXP: return "any";
    case EXPRSXP: return "expression";
    case BCODESXP: return "bytecode";
    case EXTPTRSXP: return "externalpointer";
    case WEAKREFSXP: return "weakref";
    default: return "unknown";
    }
}

/* ---- What a description reads of a value besides its elements ---- */

// Everything read of a value's type and attributes. The objects are the value's own
// attributes and elements, so the caller's protection covers them.
struct Shape {
    int type;
    bool atomic;
    R_xlen_t length;            // atomic values and lists
    SEXP names;                 // R's names (a one-dimensional array's dimension names)
    const char *subtype;        // atomic: from the first class name, else ""
    bool matrix, array;         // atomic; a matrix is an array too
    int rows, columns;          // matrices
    SEXP dim, rowLabels, columnLabels;
    bool dataFrame;             // lists
    R_xlen_t firstColumnLength; // data frames: length of the first column, 0 without columns
    SEXP rowNames;              // lists: the row-names attribute as stored
    int compactRows;            // lists: n for compact row names 1 to n, else -1
};

// The subtype set by the first class name. The names compared are ASCII, and a string
// that needs translation never is, so the stored bytes are compared without translating.
const char *classSubtype(SEXP x) {
    SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(klass) != STRSXP || XLENGTH(klass) == 0) return "";
    const char *first = CHAR(STRING_ELT(klass, 0));
    if (strcmp(first, "Date") == 0) return "date";
    if (strcmp(first, "file") == 0) return "file";
    if (strcmp(first, "POSIXct") == 0) return "datetime";
    return "";
}

// An attribute as stored, without the expansion that Rf_getAttrib gives row names.
SEXP storedAttribute(SEXP x, SEXP name) {
    for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a))
        if (TAG(a) == name) return CAR(a);
    return R_NilValue;
}

void probeAtomic(SEXP x, Shape &s) {
    s.subtype = classSubtype(x);
    s.matrix = Rf_isMatrix(x);
    s.array = Rf_isArray(x);
    s.dim = Rf_getAttrib(x, R_DimSymbol);
    s.rowLabels = s.columnLabels = R_NilValue;
    if (!s.matrix) return;
    s.rows = Rf_nrows(x);
    s.columns = Rf_ncols(x);
    SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
    if (dimnames == R_NilValue) return;
    s.rowLabels = VECTOR_ELT(dimnames, 0);
    s.columnLabels = VECTOR_ELT(dimnames, 1);
}

// How many automatic row names to write for the stored count n. Those two integers cost R
// nothing, and any value can carry them, so a count past both the first column's length
// and the element limit is not expanded beyond them: otherwise c(NA, 2147483647L) alone
// would ask for two billion numbers. A missing count, like R's, stands for none.
int compactRowCount(int n, R_xlen_t firstColumnLength) {
    if (n == NA_INTEGER) return 0;
    return static_cast<int>(std::min<R_xlen_t>(std::abs(n), std::max(firstColumnLength, fullLimit)));
}

void probeList(SEXP x, Shape &s) {
    s.dataFrame = Rf_inherits(x, "data.frame");
    s.firstColumnLength = s.length > 0 ? Rf_xlength(VECTOR_ELT(x, 0)) : 0;
    s.rowNames = storedAttribute(x, R_RowNamesSymbol);
    // R stores automatic row names 1 to n as c(NA, n) or c(NA, -n).
    s.compactRows = -1;
    if (Rf_isInteger(s.rowNames) && XLENGTH(s.rowNames) == 2 && INTEGER_ELT(s.rowNames, 0) == NA_INTEGER)
        s.compactRows = compactRowCount(INTEGER_ELT(s.rowNames, 1), s.firstColumnLength);
}

// One guarded call per value: reading attributes is cheap, but Rf_inherits runs R code for
// S4 objects and alternative representations compute lengths and elements in their own code.
Shape probe(SEXP x) {
    return RGuard::call([&] {
        Shape s{};
        s.type = TYPEOF(x);
        s.atomic = Rf_isVectorAtomic(x);
        s.subtype = "";
        if (!s.atomic && s.type != VECSXP) return s;
        s.length = Rf_xlength(x);
        s.names = Rf_getAttrib(x, R_NamesSymbol);
        if (s.atomic) probeAtomic(x, s);
        else probeList(x, s);
        return s;
    });
}

/* ---- Value descriptions ---- */

picojson::value encodeAll(SEXP x) { return SEXP2JSON::getVectorAtomic(x, 0); }

// Row names as R hands them out: compact row names as the numbers 1 to n (a bare 1 for one
// row), written without having R expand them.
picojson::value encodeRowNames(const Shape &s) {
    if (s.compactRows < 0) return encodeAll(s.rowNames);
    if (s.compactRows == 1) return number(1);
    picojson::array out;
    out.reserve(s.compactRows);
    for (int i = 1; i <= s.compactRows; i++) out.push_back(number(i));
    return picojson::value(std::move(out));
}

// The names of the first n elements of a list: the name, or null where the names attribute
// is not character, is too short or holds an empty name. A missing name reads "NA".
picojson::array elementNames(SEXP names, R_xlen_t n) {
    picojson::array out;
    out.reserve(n);
    if (TYPEOF(names) == STRSXP) {
        forEachText(names, std::min(n, lengthOf(names)), [&](const Text &t) {
            std::string name = textOf(t);
            out.push_back(name.empty() ? picojson::value() : picojson::value(std::move(name)));
        });
    }
    out.resize(n);
    return out;
}

void describeMatrix(const Shape &s, bool full, picojson::object &out) {
    out["type"] = text("matrix");
    out["rows"] = number(s.rows);
    out["columns"] = number(s.columns);
    if (!full) return;
    if (s.columnLabels != R_NilValue) out["colnames"] = encodeAll(s.columnLabels);
    if (s.rowLabels != R_NilValue) out["rownames"] = encodeAll(s.rowLabels);
}

void describeAtomic(SEXP x, const Shape &s, bool full, picojson::object &out) {
    const char *typeName = atomicTypeName(s.type);
    out["subtype"] = text(s.subtype);
    if (s.length == 1 && !s.array) {  // a scalar: a bare element, nothing of its shape
        out["type"] = text(typeName);
        out["value"] = encodeElements(x, 1, 1);
        return;
    }
    if (!*s.subtype) out["subtype"] = text(typeName);
    if (full && s.names != R_NilValue) out["names"] = encodeAll(s.names);
    if (s.matrix) {
        describeMatrix(s, full, out);
    } else if (s.array) {
        out["type"] = text("array");
        if (s.dim != R_NilValue) out["dims"] = encodeAll(s.dim);
    } else {
        out["type"] = text("vector");
        out["count"] = number(s.length);
    }
    if (full) {
        if (s.length > fullLimit) out["maxreached"] = picojson::value(true);
        out["value"] = encodeElements(x, s.length, limitedCount(s.length, fullLimit));
    } else if (!s.array) {
        out["value"] = encodeElements(x, s.length, limitedCount(s.length, excerptLimit));
    }
}

void describeListShape(const Shape &s, bool full, picojson::object &out) {
    if (!s.dataFrame) {
        out["type"] = text("list");
        out["count"] = number(s.length);
        return;
    }
    out["type"] = text("data.frame");
    out["columns"] = number(s.length);
    out["rows"] = number(s.firstColumnLength);
    if (full && s.firstColumnLength > fullLimit) out["maxreach"] = picojson::value(true);
}

// How many lists the full description is inside. Main thread only.
int fullDepth = 0;

// Data frames hold their columns in full, data frames among them, nested without end.
// Every few levels R's stack check runs: it ends the descent with an ordinary R error
// while R still has room to catch it unprinted. (A check costs R a tryCatch.)
class Descent {
public:
    Descent() {
        if (fullDepth % stackCheckEvery == 0) {
            RGuard::callQuietly([] {
                R_CheckStack2(stackReserve);
                return R_NilValue;
            });
        }
        fullDepth++;
    }
    ~Descent() { fullDepth--; }
    Descent(const Descent &) = delete;
    Descent &operator=(const Descent &) = delete;
};

// Every element in a wrapper of its name and its description: columns of data frames in
// full, elements of other lists as excerpts, which never descend further.
picojson::value describeElements(SEXP x, const Shape &s) {
    Descent descent;
    picojson::array names = elementNames(s.names, s.length);
    picojson::array elements;
    elements.reserve(s.length);
    const bool alternative = ALTREP(x);
    for (R_xlen_t i = 0; i < s.length; i++) {
        // A list with an alternative representation hands its elements out through its
        // class's code, which may make them afresh: each is kept while it is described.
        SEXP element = alternative ? RGuard::call([&] { return VECTOR_ELT(x, i); }) : VECTOR_ELT(x, i);
        Held holding(alternative ? element : R_NilValue);
        picojson::object wrapper;
        wrapper["name"] = std::move(names[i]);
        wrapper["content"] = s.dataFrame ? SEXP2JSON::getFull(element, "") : SEXP2JSON::getExcerpt(element, "");
        elements.emplace_back(std::move(wrapper));
    }
    return picojson::value(std::move(elements));
}

void describeList(SEXP x, const Shape &s, bool full, picojson::object &out) {
    describeListShape(s, full, out);
    if (!full) {
        out["names"] = picojson::value(elementNames(s.names, std::min(s.length, excerptLimit)));
        return;
    }
    if (s.rowNames != R_NilValue) out["rownames"] = encodeRowNames(s);
    out["value"] = describeElements(x, s);
}

picojson::value describe(SEXP x, const std::string &name, bool full) {
    const Shape s = probe(x);
    picojson::object out;
    out["type"] = text("unknown");
    out["subtype"] = text("");
    out["value"] = text("");
    if (s.atomic) describeAtomic(x, s, full, out);
    else if (s.type == VECSXP) describeList(x, s, full, out);
    else out["type"] = text(otherKindName(s.type));
    if (!name.empty()) out["name"] = picojson::value(name);
    return picojson::value(std::move(out));
}

}  // namespace

/* ---- SEXP2JSON ---- */

picojson::value SEXP2JSON::getVectorAtomic(SEXP &x, int max) {
    const R_xlen_t length = lengthOf(x);
    return encodeElements(x, length, limitedCount(length, max));
}

std::string SEXP2JSON::AtomicType(SEXP &x) { return atomicTypeName(TYPEOF(x)); }

std::vector<std::string> SEXP2JSON::toStringVector(SEXP &x) {
    std::vector<std::string> texts;
    if (TYPEOF(x) != STRSXP) return texts;
    const R_xlen_t n = lengthOf(x);
    texts.reserve(n);
    forEachText(x, n, [&](const Text &t) { texts.push_back(textOf(t)); });
    return texts;
}

picojson::value SEXP2JSON::getExcerpt(SEXP &x, const std::string &name) { return describe(x, name, false); }

picojson::value SEXP2JSON::getFull(SEXP &x, const std::string &name) { return describe(x, name, true); }
