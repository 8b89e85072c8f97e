#pragma once
#include <Rinternals.h>
#include <picojson.h>

#include <string>
#include <vector>

// JSON descriptions of R values. Main thread only; the caller keeps the value protected.
// Calls into R that can fail go through RGuard, so a failure surfaces as RError.
class SEXP2JSON {
public:
    // Elements of an atomic vector: a bare value for length 1, else an array of at most
    // `max` elements (0 or less: all).
    static picojson::value getVectorAtomic(SEXP &x, int max);
    static std::string AtomicType(SEXP &x);
    static std::vector<std::string> toStringVector(SEXP &x);
    static picojson::value getExcerpt(SEXP &x, const std::string &name);
    static picojson::value getFull(SEXP &x, const std::string &name);
};
