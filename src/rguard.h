#pragma once
// The one way the program calls R code that can raise an R error.
//
// An R error (or an interrupt, or a failed allocation) leaves by longjmp, which must
// never cross C++ frames that own objects. `RGuard::call` runs a callable under
// R_UnwindProtect; when R jumps, the jump is stopped there and turned into `RError`,
// the program's one exception, caught only where the program meets R (console hooks,
// requests, listing entries, routines). Rules for the callable: no objects with
// destructors inside it, no nested guards, no exceptions of its own.
//
// R alone knows what a jump carries (an error, an interrupt, a restart): the guard keeps
// the jump it stopped, and where the program meets R, once the program's frames are gone,
// it can be handed back to R (`continueJump`), whose handlers then see it as if the
// program had not been there (`catchConditions`). The program never touches R's error
// buffer: R code sees its last error as R wrote it.
#include <Rinternals.h>

#include <csetjmp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

class RError {
public:
    // An R error caught as a condition, and its message.
    explicit RError(std::string message) : text(std::move(message)), error(true) {}
    // A jump of R's that a guard stopped and kept (see RGuard::continueJump).
    static RError jump() { return RError(); }

    // The condition's message; empty for a jump.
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
    // trivially destructible value). Throws RError::jump() when R jumps out of it; the
    // jump is kept until the next one.
    template <typename Code>
    static auto call(Code &&code) -> decltype(code()) {
        using Result = decltype(code());
        static_assert(std::is_trivially_destructible<Result>::value || std::is_void<Result>::value,
                      "values passed through an R jump must not own resources");
        std::jmp_buf jump;
        const SEXP cont = freeToken();
        if (setjmp(jump)) {
            keepJump(cont);
            throw RError::jump();
        }
        if constexpr (std::is_void<Result>::value) {
            R_UnwindProtect(runVoid<Code>, &code, onExit, &jump, cont);
            SETCAR(cont, R_NilValue);
        } else {
            Frame<std::remove_reference_t<Code>, Result> frame{&code, Result()};
            R_UnwindProtect(runValue<std::remove_reference_t<Code>, Result>, &frame, onExit, &jump, cont);
            SETCAR(cont, R_NilValue);
            return frame.result;
        }
    }

    // As `call`, for a callable that returns a SEXP, with an R error caught as a condition
    // before R's default handler would print it or run the user's error option: the
    // error reaches neither the console nor the log, and is thrown as RError(message).
    template <typename Code>
    static SEXP callQuietly(Code &&code) {
        using Body = std::remove_reference_t<Code>;
        Body *body = &code;
        bool failed = false;
        SEXP result = call([body, &failed] { return R_tryCatchError(runBody<Body>, body, onCondition, &failed); });
        if (failed) throw RError(conditionMessage(result));
        return result;
    }

    // Hands the jump kept last back to R, which takes it on to where it was going. Only
    // from a frame that R called and that holds no C++ object, before that frame returns
    // to R (the jump's target lies below it), and only for the jump that the caller's own
    // guarded call just stopped.
    [[noreturn]] static void continueJump();

    // What ended `code` run by catchConditions: nothing (R_NilValue), an error or interrupt
    // condition (protected once; the caller unprotects it), or, when not completed, a jump
    // that carried neither (a restart such as "abort").
    struct Outcome {
        bool completed;
        SEXP condition;
    };

    // Runs `code` (which may hold C++ objects and call R through guards) as R code runs
    // inside a top-level tryCatch for errors and interrupts: a jump that a guard inside
    // `code` stopped is handed back to R once code's frames are gone, so the condition
    // that ended it is R's own, not a guess. An RError with a message (the quiet guard's)
    // or any other exception that `code` throws is thrown again here.
    template <typename Code>
    static Outcome catchConditions(Code &&code) {
        Scope<std::remove_reference_t<Code>> scope{&code, nullptr, R_NilValue};
        bool completed = R_ToplevelExec(runScope<std::remove_reference_t<Code>>, &scope);
        if (completed && (scope.thrown || scope.caught == R_NilValue)) Rf_unprotect(1);
        if (scope.thrown) std::rethrow_exception(scope.thrown);
        return Outcome{completed, completed ? scope.caught : R_NilValue};
    }

    // The message of a condition: the first element of the condition's list.
    static std::string conditionMessage(SEXP condition);

private:
    static SEXP freeToken();
    static void keepJump(SEXP cont);
    static void onExit(void *jump, Rboolean jumped);
    static SEXP onCondition(SEXP condition, void *failed);
    static SEXP returnCondition(SEXP condition, void *);
    static SEXP caughtClasses();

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

    template <typename Code>
    struct Scope {
        Code *code;
        std::exception_ptr thrown;
        SEXP caught;
    };

    // True when a guard inside the code stopped a jump of R's; what else the code throws
    // is kept for catchConditions.
    template <typename Code>
    static bool runCode(Scope<Code> &scope) noexcept {
        try {
            (*scope.code)();
        } catch (const RError &error) {
            if (!error.raised()) return true;
            scope.thrown = std::current_exception();
        } catch (...) {
            scope.thrown = std::current_exception();
        }
        return false;
    }

    // R's tryCatch runs this; its frame holds no C++ object when the jump goes on.
    template <typename Code>
    static SEXP runCaught(void *data) {
        if (runCode(*static_cast<Scope<Code> *>(data))) continueJump();
        return R_NilValue;
    }

    template <typename Code>
    static void runScope(void *data) {
        auto *scope = static_cast<Scope<Code> *>(data);
        SEXP caught = R_tryCatch(runCaught<Code>, data, caughtClasses(), returnCondition, nullptr, nullptr, nullptr);
        scope->caught = Rf_protect(caught);
    }
};
