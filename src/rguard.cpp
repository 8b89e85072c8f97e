#include "rguard.h"

// Two continuation tokens, kept alive for R's whole life: the free one goes to the next
// guarded call, the other may hold the jump kept last. A guarded call that runs while a
// kept jump waits to be continued (its continuation's own passes) must not overwrite it.
static SEXP tokens[2] = {nullptr, nullptr};
static int freeIndex = 0;
static SEXP keptToken = nullptr;

SEXP RGuard::freeToken() {
    if (!tokens[0]) {
        for (SEXP &token : tokens) {
            token = R_MakeUnwindCont();
            R_PreserveObject(token);
        }
    }
    return tokens[freeIndex];
}

// The jump stopped in `cont` is the one kept; guarded calls take the other token from now.
void RGuard::keepJump(SEXP cont) {
    keptToken = cont;
    if (tokens[freeIndex] == cont) freeIndex ^= 1;
}

void RGuard::continueJump() {
    SEXP cont = keptToken;
    keptToken = nullptr;
    R_ContinueUnwind(cont);
}

void RGuard::onExit(void *jump, Rboolean jumped) {
    // R has already closed its own context here; leaving by longjmp stops the jump
    // instead of continuing it, and the token keeps where it was going.
    if (jumped) std::longjmp(*static_cast<std::jmp_buf *>(jump), 1);
}

SEXP RGuard::onCondition(SEXP condition, void *failed) {
    *static_cast<bool *>(failed) = true;
    return condition;
}

SEXP RGuard::returnCondition(SEXP condition, void *) {
    return condition;
}

// The condition classes that catchConditions catches, made once (inside its R_ToplevelExec).
SEXP RGuard::caughtClasses() {
    static SEXP classes = nullptr;
    if (!classes) {
        SEXP made = Rf_protect(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(made, 0, Rf_mkChar("error"));
        SET_STRING_ELT(made, 1, Rf_mkChar("interrupt"));
        R_PreserveObject(made);
        Rf_unprotect(1);
        classes = made;
    }
    return classes;
}

std::string RGuard::conditionMessage(SEXP condition) {
    if (TYPEOF(condition) != VECSXP || XLENGTH(condition) < 1) return std::string();
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) != STRSXP || XLENGTH(message) < 1) return std::string();
    return CHAR(STRING_ELT(message, 0));
}
