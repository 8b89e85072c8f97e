#pragma once
// A real R embedded in the test (or benchmark) process: started once, quiet, without a
// saved workspace, and R code evaluated in its global environment.
#include <R_ext/Parse.h>
#include <Rembedded.h>
#include <Rinternals.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testing_support {

// Starts R on the calling thread, which becomes R's thread. Later calls do nothing.
inline void startR() {
    static bool started = false;
    if (started) return;
    started = true;
    setenv("R_HOME", QUOLM_DEFAULT_R_HOME, 0);
    char name[] = "R", quiet[] = "--quiet", vanilla[] = "--vanilla", noSave[] = "--no-save";
    char *argv[] = {name, quiet, vanilla, noSave};
    Rf_initEmbeddedR(4, argv);
}

// Evaluates R code in the global environment and returns the value of its last expression,
// preserved from R's garbage collector until R_ReleaseObject. Throws std::runtime_error
// when the code does not parse or raises an R error.
inline SEXP evalR(const char *code) {
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(code));
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) {
        UNPROTECT(2);
        throw std::runtime_error(std::string("R parse error: ") + code);
    }
    SEXP value = R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(exprs); i++) {
        int failed = 0;
        value = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
        if (failed) {
            UNPROTECT(2);
            throw std::runtime_error(std::string("R error in: ") + code);
        }
    }
    PROTECT(value);
    R_PreserveObject(value);
    UNPROTECT(3);
    return value;
}

// An R value evaluated from code, released from R's garbage collector's roots on scope exit.
class RValue {
public:
    explicit RValue(const char *code) : value(evalR(code)) {}
    explicit RValue(SEXP made) : value(made) { R_PreserveObject(value); }
    ~RValue() { R_ReleaseObject(value); }
    RValue(const RValue &) = delete;
    RValue &operator=(const RValue &) = delete;
    SEXP value;
};

}  // namespace testing_support
