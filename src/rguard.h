#pragma once
// The one way the program calls R code that can raise an R error.
//
// An R error (or an interrupt, or a failed allocation) leaves by longjmp, which must
// never cross C++ frames that own objects. `RGuard::call` runs a callable under
// R_UnwindProtect; when R jumps, the jump is stopped there and turned into `RError`,
// the program's one exception, caught only where the program meets R (console hooks,
// requests, listing entries, routines). Rules for the callable: no objects with
// destructors inside it, no nested guards, no exceptions of its own.
#include <Rinternals.h>

#include <csetjmp>
#include <string>
#include <type_traits>
#include <utility>

class RError {
public:
    // An R error and its message.
    explicit RError(std::string message) : text(std::move(message)), error(true) {}
    // A jump that carried no error: an interrupt, or a restart such as "abort".
    static RError withoutError() { return RError(); }

    // R's error message without its "Error in <call> : " or "Error: " head and final line
    // end; empty when no error was raised.
    const std::string &message() const { return text; }
    bool raised() const { return error; }

private:
    RError() : error(false) {}
    std::string text;
    bool error;
};

class RGuard {
public:
    // Runs `code()` on the main thread and returns its result (void, SEXP or another
    // trivially destructible value). Throws RError when R jumps out of it.
    template <typename Code>
    static auto call(Code &&code) -> decltype(code()) {
        using Result = decltype(code());
        static_assert(std::is_trivially_destructible<Result>::value || std::is_void<Result>::value,
                      "values passed through an R jump must not own resources");
        std::jmp_buf jump;
        const char mark = markErrorBuffer();
        if (setjmp(jump)) throw failure(mark);
        if constexpr (std::is_void<Result>::value) {
            R_UnwindProtect(runVoid<Code>, &code, onExit, &jump, token());
            SETCAR(token(), R_NilValue);
            unmarkErrorBuffer(mark);
        } else {
            Frame<std::remove_reference_t<Code>, Result> frame{&code, Result()};
            R_UnwindProtect(runValue<std::remove_reference_t<Code>, Result>, &frame, onExit, &jump, token());
            SETCAR(token(), R_NilValue);
            unmarkErrorBuffer(mark);
            return frame.result;
        }
    }

    // As `call`, for a callable that returns a SEXP, with an R error caught as a condition
    // before R's default handler would print it or run the user's error option: the
    // error reaches neither the console nor the log.
    template <typename Code>
    static SEXP callQuietly(Code &&code) {
        using Body = std::remove_reference_t<Code>;
        Body *body = &code;
        bool failed = false;
        SEXP result = call([body, &failed] { return R_tryCatchError(runBody<Body>, body, onCondition, &failed); });
        if (failed) throw RError(conditionMessage(result));
        return result;
    }

    // R writes the message of every error it handles into its error buffer, and nothing
    // for an interrupt or a restart. Around a call into R that may fail, the mark empties
    // the buffer's first byte and the unmark tells whether R wrote an error meanwhile,
    // putting the old text back when it did not. Cheap: two bytes.
    static char markErrorBuffer();
    static bool unmarkErrorBuffer(char mark);
    // The failure of a call marked with `mark`: R's error, or a jump that carried none.
    static RError failure(char mark);

private:
    static SEXP token();
    static void onExit(void *jump, Rboolean jumped);
    static SEXP onCondition(SEXP condition, void *failed);
    static std::string conditionMessage(SEXP condition);
    static std::string lastErrorMessage();

    template <typename Code>
    static SEXP runBody(void *code) {
        return (*static_cast<Code *>(code))();
    }

    template <typename Code>
    static SEXP runVoid(void *code) {
        (*static_cast<std::remove_reference_t<Code> *>(code))();
        return R_NilValue;
    }

    template <typename Code, typename Result>
    struct Frame {
        Code *code;
        Result result;
    };

    template <typename Code, typename Result>
    static SEXP runValue(void *data) {
        auto *frame = static_cast<Frame<Code, Result> *>(data);
        frame->result = (*frame->code)();
        return R_NilValue;
    }
};
