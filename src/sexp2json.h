#pragma once
#include <Rinternals.h>
#include <picojson.h>

#include <string>
#include <vector>

// JSON descriptions of R values. Main thread only; the caller keeps the value protected.
// Calls into R that can fail go through RGuard, so a failure surfaces as RError, which
// the caller (the program's boundary with R) handles. Lengths are R's long lengths, so
// vectors of 2^31 elements or more are counted and read like any other.
class SEXP2JSON {
public:
    // Elements of an atomic vector: a bare value for length 1, else an array of at most
    // `max` elements (0 or less: all).
    static picojson::value getVectorAtomic(SEXP &x, int max);
    // "boolean", "integer", "float", "complex", "string" or "byte"; empty for other kinds.
    static std::string AtomicType(SEXP &x);
    // The texts of a character vector in R's native encoding ("bytes" strings unchanged);
    // no strings for any other kind.
    static std::vector<std::string> toStringVector(SEXP &x);
    // Whether R's native encoding is UTF-8: the codeset of the C library's locale, which
    // R sets at start-up and on Sys.setlocale, read as R reads it. Main thread.
    static bool nativeIsUtf8();
    // Short description: kind, subtype, shape and at most 15 elements or names.
    static picojson::value getExcerpt(SEXP &x, const std::string &name);
    // Full description: up to 1,000,000 elements of each atomic value, names, dimnames,
    // row names, and every element of a list or data frame.
    static picojson::value getFull(SEXP &x, const std::string &name);
};
