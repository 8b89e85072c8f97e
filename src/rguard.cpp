#include "rguard.h"

#include <cstring>

SEXP RGuard::token() {
    // One continuation token for the process, kept alive for R's whole life.
    static SEXP cont = [] {
        SEXP made = R_MakeUnwindCont();
        R_PreserveObject(made);
        return made;
    }();
    return cont;
}

void RGuard::onExit(void *jump, Rboolean jumped) {
    // R has already closed its own context here; leaving by longjmp drops the jump
    // instead of continuing it to R's top level.
    if (jumped) std::longjmp(*static_cast<std::jmp_buf *>(jump), 1);
}

SEXP RGuard::onCondition(SEXP condition, void *failed) {
    *static_cast<bool *>(failed) = true;
    return condition;
}

// The message of an error condition: the first element of the condition's list.
std::string RGuard::conditionMessage(SEXP condition) {
    if (TYPEOF(condition) != VECSXP || XLENGTH(condition) < 1) return std::string();
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) != STRSXP || XLENGTH(message) < 1) return std::string();
    return CHAR(STRING_ELT(message, 0));
}

char RGuard::markErrorBuffer() {
    char *buffer = const_cast<char *>(R_curErrorBuf());
    const char mark = buffer[0];
    buffer[0] = '\0';
    return mark;
}

bool RGuard::unmarkErrorBuffer(char mark) {
    char *buffer = const_cast<char *>(R_curErrorBuf());
    if (buffer[0] != '\0') return true;
    buffer[0] = mark;
    return false;
}

RError RGuard::failure(char mark) {
    return unmarkErrorBuffer(mark) ? RError(lastErrorMessage()) : RError::withoutError();
}

// R's message of the error just handled, as RError carries it.
std::string RGuard::lastErrorMessage() {
    std::string text = R_curErrorBuf();
    // R writes "Error in <call> : <message>\n" or "Error: <message>\n".
    if (text.compare(0, 9, "Error in ") == 0) {
        size_t colon = text.find(" : ");
        if (colon != std::string::npos) text.erase(0, colon + 3);
    } else if (text.compare(0, 7, "Error: ") == 0) {
        text.erase(0, 7);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A long call puts the message on a line of its own, indented.
    size_t start = text.find_first_not_of(" \n");
    return start == std::string::npos ? std::string() : text.substr(start);
}
