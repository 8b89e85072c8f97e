// Character vectors with alternative representations, loaded into R by r_requests_test.
// Their elements come from class code at each read, as with columns loaded lazily.
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>

#include <cstdio>
#include <unistd.h>

namespace {

R_altrep_class_t latin1Class, waitingClass;

R_xlen_t storedLength(SEXP x) { return INTEGER(R_altrep_data1(x))[0]; }

// A new Latin-1 string at every read, reachable from nothing: "caf\xe9 <index>".
SEXP latin1Element(SEXP, R_xlen_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "caf\xe9 %ld", static_cast<long>(i));
    return Rf_mkCharCE(text, CE_LATIN1);
}

// Says so on R's console, then waits until R acts on an interrupt.
SEXP waitingElement(SEXP, R_xlen_t) {
    Rprintf("waiting for an interrupt\n");
    for (;;) {
        R_CheckUserInterrupt();
        usleep(1000);
    }
}

SEXP make(R_altrep_class_t klass, SEXP n) { return R_new_altrep(klass, Rf_ScalarInteger(Rf_asInteger(n)), R_NilValue); }

}  // namespace

extern "C" {

SEXP latin1Strings(SEXP n) { return make(latin1Class, n); }
SEXP waitingStrings(SEXP n) { return make(waitingClass, n); }

void R_init_altrep_strings(DllInfo *dll) {
    latin1Class = R_make_altstring_class("latin1", "altrep_strings", dll);
    R_set_altrep_Length_method(latin1Class, storedLength);
    R_set_altstring_Elt_method(latin1Class, latin1Element);
    waitingClass = R_make_altstring_class("waiting", "altrep_strings", dll);
    R_set_altrep_Length_method(waitingClass, storedLength);
    R_set_altstring_Elt_method(waitingClass, waitingElement);
}

}  // extern "C"
