#pragma once
// R code that only builds data, written from the choices of a fuzz input: atomic vectors
// with R's special values, strings of any bytes in every declared encoding, names,
// matrices, arrays, factors, dates, lists and data frames (also malformed ones), and a
// few values of other kinds. Every call is spelled with its package, and nothing the code
// calls reads files, the network or the system, or evaluates text.
#include "fuzz_input.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzing {

class DataCode {
public:
    explicit DataCode(FuzzInput &in) : in(in) {}

    // The code of one value; `depth` bounds nesting and keeps long vectors at the top.
    std::string value(int depth) {
        switch (in.pick(12)) {
        case 0: case 1: case 2: return anyAtomic(depth);
        case 3: case 4: return decorated(depth);
        case 5: return depth < maxDepth ? list(depth) : anyAtomic(depth);
        case 6: return depth < maxDepth ? dataFrame(rows(), depth) : otherKind();
        case 7: return depth < maxDepth ? rawDataFrame(depth) : otherKind();
        case 8: return compact(length(depth));
        default: return otherKind();
        }
    }

private:
    // Each choice is read in a statement of its own: the order in which C++ evaluates the
    // operands of one expression is unspecified, and an input must mean the same code
    // whatever the compiler.
    static constexpr int maxDepth = 3;
    static constexpr size_t typeCount = 6;
    enum Type { Logical, Integer, Double, Complex, Character, Raw };

    static std::string join(const std::vector<std::string> &parts) {
        std::string out;
        for (const std::string &part : parts) out += (out.empty() ? "" : ", ") + part;
        return out;
    }
    static std::string call(const std::string &function, const std::string &args) {
        return "base::" + function + "(" + args + ")";
    }
    static std::string vectorOf(const std::vector<std::string> &elements) { return call("c", join(elements)); }
    static std::string number(long long n) { return std::to_string(n); }

    // Lengths around the limits that matter: 1 (a scalar), 15 (an excerpt), 512 (a chunk
    // read through an alternative representation's code); long ones only at the top.
    size_t length(int depth) {
        static const size_t lengths[] = {0, 1, 1, 2, 2, 3, 4, 5, 7, 14, 15, 16, 30, 513, 1100};
        size_t choices = depth == 0 ? 15 : 13;
        return lengths[in.pick(choices)];
    }
    size_t rows() {
        static const size_t counts[] = {0, 1, 2, 3, 5, 16};
        return counts[in.pick(6)];
    }

    /* ---- Elements ---- */

    std::string element(int type) {
        switch (type) {
        case Logical: {
            static const char *values[] = {"TRUE", "FALSE", "NA"};
            return values[in.pick(3)];
        }
        case Integer: return integerElement();
        case Double: return doubleElement();
        case Character: return stringElement();
        default: {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02x", in.byte());
            return hex;
        }
        }
    }

    std::string integerElement() {
        static const char *values[] = {"0L", "1L", "-1L", "NA_integer_", "2147483647L", "-2147483647L"};
        size_t choice = in.pick(8);
        if (choice < 6) return values[choice];
        int n = static_cast<int>(in.word());
        return n == INT_MIN ? "NA_integer_" : number(n) + "L";
    }

    // Special doubles by name, and any 64-bit pattern (NaN payloads, NA, denormals) through
    // readBin on a raw vector.
    std::string doubleElement() {
        static const char *values[] = {"0", "-0", "0.1", "-1.5", "3", "1e17", "1e308", "-1e308", "5e-324",
                                       "2.2250738585072014e-308", "NA_real_", "NaN", "Inf", "-Inf",
                                       "123456789.123", "9007199254740993"};
        size_t choice = in.pick(18);
        if (choice < 16) return values[choice];
        std::vector<std::string> bytes;
        for (int i = 0; i < 8; i++) bytes.push_back(element(Raw));
        return call("readBin", call("as.raw", vectorOf(bytes)) + ", \"double\"");
    }

    std::string stringElement() {
        switch (in.pick(8)) {
        case 0: return "NA_character_";
        case 1: return "\"\"";
        // Long enough to outgrow R's translation buffer; not longer, since R translates a
        // string that the native encoding cannot hold in time quadratic in its length.
        case 2: return call("strrep", stringLiteral() + ", 100");
        default: break;
        }
        static const char *encodings[] = {"UTF-8", "latin1", "bytes", "unknown"};
        std::string literal = stringLiteral();
        size_t encoding = in.pick(6);
        if (encoding >= 4) return literal;
        return "base::`Encoding<-`(" + literal + ", \"" + encodings[encoding] + "\")";
    }

    // A string literal of arbitrary bytes (hexadecimal escapes) or of arbitrary code points
    // (Unicode escapes); R refuses the two kinds mixed in one literal.
    std::string stringLiteral() {
        bool unicode = in.pick(4) == 0;
        size_t count = in.pick(12);
        std::string out = "\"";
        char escape[16];
        for (size_t i = 0; i < count; i++) {
            if (unicode) {
                unsigned point = in.byte() << 8;
                point |= in.byte();
                if (in.pick(8) == 0) point += 0x10000;
                if (point == 0 || (point >= 0xd800 && point < 0xe000)) point ^= 0x4000 | 1;
                snprintf(escape, sizeof escape, "\\U{%x}", point);
                out += escape;
                continue;
            }
            unsigned char b = in.byte();
            if (b == 0) b = 'a';  // R's strings hold no NUL
            if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
                out += static_cast<char>(b);
            } else {
                snprintf(escape, sizeof escape, "\\x%02x", b);
                out += escape;
            }
        }
        return out + "\"";
    }

    /* ---- Atomic values ---- */

    std::string anyAtomic(int depth) {
        size_t n = length(depth);
        return atomic(n, in.pick(typeCount));
    }

    // A vector of `n` elements of the type; long ones repeat a few chosen elements.
    std::string atomic(size_t n, size_t type) {
        static const char *empties[] = {"logical", "integer", "double", "complex", "character", "raw"};
        if (n == 0) return call(empties[type], "0");
        std::vector<std::string> elements;
        size_t count = std::min<size_t>(n, 6);
        if (type == Complex) {
            std::vector<std::string> imaginary;
            for (size_t i = 0; i < count; i++) elements.push_back(doubleElement());
            for (size_t i = 0; i < count; i++) imaginary.push_back(doubleElement());
            return call("complex", "length.out = " + number(n) + ", real = " + vectorOf(elements) +
                                       ", imaginary = " + vectorOf(imaginary));
        }
        for (size_t i = 0; i < count; i++) elements.push_back(element(type));
        std::string code = type == Raw ? call("as.raw", vectorOf(elements)) : vectorOf(elements);
        return n > count ? call("rep_len", code + ", " + number(n)) : code;
    }

    // Names for a value of `n` elements: empty and missing ones among them, sometimes one short.
    std::string names(size_t n) {
        size_t count = n > 0 && in.pick(4) == 0 ? n - 1 : n;
        if (count == 0) return call("character", "0");
        std::vector<std::string> elements;
        size_t chosen = std::min<size_t>(count, 6);
        for (size_t i = 0; i < chosen; i++) {
            size_t kind = in.pick(6);
            elements.push_back(kind == 0 ? "\"\"" : kind == 1 ? "NA_character_" : stringElement());
        }
        std::string code = vectorOf(elements);
        return count > chosen ? call("rep_len", code + ", " + number(count)) : code;
    }

    std::string withNames(const std::string &code, size_t n) {
        return "base::`names<-`(" + code + ", " + names(n) + ")";
    }

    std::string classes() {
        static const char *names[] = {"\"file\"", "\"Date\"", "\"POSIXct\"", "\"POSIXt\"", "\"foo\"", "\"data.frame\""};
        std::vector<std::string> chosen;
        size_t count = 1 + in.pick(3);
        for (size_t i = 0; i < count; i++) chosen.push_back(in.pick(8) == 0 ? stringElement() : names[in.pick(6)]);
        return vectorOf(chosen);
    }

    std::string matrix() {
        size_t rows = in.pick(5), columns = in.pick(5);
        std::string code = "base::matrix(" + atomic(rows * columns, in.pick(typeCount)) + ", " + number(rows) +
                           ", " + number(columns);
        size_t labels = in.pick(4);
        if (labels == 0) return code + ")";
        std::string rowLabels = labels & 1 ? names(rows) : "NULL";
        std::string columnLabels = labels & 2 ? names(columns) : "NULL";
        return code + ", dimnames = base::list(" + rowLabels + ", " + columnLabels + "))";
    }

    std::string array() {
        size_t dimensions = 1 + in.pick(4), n = 1;
        std::vector<std::string> extents;
        for (size_t i = 0; i < dimensions; i++) {
            size_t extent = in.pick(4);
            n *= extent;
            extents.push_back(number(extent));
        }
        std::string code = "base::array(" + atomic(n, in.pick(typeCount)) + ", " + vectorOf(extents);
        if (dimensions == 1 && in.pick(2)) code += ", dimnames = base::list(" + names(n) + ")";
        return code + ")";
    }

    // Atomic values that carry attributes: names, dimensions, classes.
    std::string decorated(int depth) {
        size_t n = length(depth);
        switch (in.pick(8)) {
        case 0: return withNames(atomic(n, in.pick(typeCount)), n);
        case 1: return matrix();
        case 2: return array();
        case 3: return call("factor", atomic(n, Character));
        case 4: return call(".Date", atomic(n, in.pick(2) ? Double : Integer));
        case 5: return call(".POSIXct", atomic(n, Double) + ", tz = \"UTC\"");
        case 6: {
            std::string code = atomic(n, in.pick(typeCount));
            return call("structure", code + ", class = " + classes());
        }
        default: return withNames(compact(n), n);
        }
    }

    // Alternative representations: compact sequences and deferred string conversions.
    std::string compact(size_t n) {
        switch (in.pick(3)) {
        case 0: return call("seq_len", number(n));
        case 1: return call("as.character", call("seq_len", number(n)));
        default: return "(0.5):(" + number(n) + " - 0.5)";
        }
    }

    /* ---- Lists and data frames ---- */

    std::string list(int depth) {
        size_t n = depth == 0 && in.pick(8) == 0 ? 20 : in.pick(7);
        std::vector<std::string> elements;
        for (size_t i = 0; i < n; i++) elements.push_back(value(depth + 1));
        std::string code = call("list", join(elements));
        switch (in.pick(4)) {
        case 0: return withNames(code, n);
        case 1: return n > 0 ? call("structure", code + ", dim = " + number(n) + "L") : code;
        case 2: return call("structure", code + ", class = " + classes());
        default: return code;
        }
    }

    // A column of `n` rows for a data frame made by data.frame().
    std::string column(size_t n) {
        switch (in.pick(6)) {
        case 0: return call("factor", atomic(n, Character));
        case 1: return call(".Date", atomic(n, Double));
        case 2: return call(".POSIXct", atomic(n, Double) + ", tz = \"UTC\"");
        default: return atomic(n, in.pick(typeCount));
        }
    }

    // A well-formed data frame, sometimes with a nested data frame or a list as a column.
    std::string dataFrame(size_t n, int depth) {
        size_t columns = in.pick(5);
        std::vector<std::string> parts;
        for (size_t i = 0; i < columns; i++) parts.push_back("c" + number(i) + " = " + column(n));
        parts.push_back("check.names = FALSE");
        parts.push_back("stringsAsFactors = FALSE");
        std::string code = call("data.frame", join(parts));
        if (n > 0 && in.pick(3) == 0) code = call("`row.names<-`", code + ", " + names(n));
        if (n > 0 && depth + 1 < maxDepth && in.pick(3) == 0)
            code = call("`[[<-`", code + ", \"nested\", value = " + dataFrame(n, depth + 1));
        if (n > 0 && in.pick(4) == 0) {
            std::vector<std::string> cells;
            for (size_t i = 0; i < n; i++) cells.push_back(value(maxDepth));
            code = call("`[[<-`", code + ", \"cells\", value = " + call("list", join(cells)));
        }
        return in.pick(4) == 0 ? withNames(code, columns) : code;
    }

    // A list marked as a data frame whatever its columns and row names hold.
    std::string rawDataFrame(int depth) {
        size_t columns = in.pick(4);
        std::vector<std::string> elements;
        for (size_t i = 0; i < columns; i++) elements.push_back(value(depth + 1));
        std::string code = call("list", join(elements)) + ", class = " +
                           (in.pick(3) == 0 ? classes() : std::string("\"data.frame\""));
        switch (in.pick(5)) {
        case 0: code += ", row.names = base::c(NA_integer_, -" + number(rows()) + "L)"; break;
        case 1: code += ", row.names = base::c(NA_integer_, " + integerElement() + ")"; break;
        case 2: code += ", row.names = " + names(rows()); break;
        case 3: code += ", row.names = " + atomic(rows(), Integer); break;
        default: break;
        }
        return call("structure", code);
    }

    std::string otherKind() {
        static const char *values[] = {
            "NULL", "base::quote(a + b)", "base::as.name(\"x\")", "base::sum", "function(x) x",
            "base::emptyenv()", "base::expression(1, \"a\")", "base::pairlist(a = 1)", "base::globalenv()"};
        return values[in.pick(9)];
    }

    FuzzInput &in;
};

}  // namespace fuzzing
