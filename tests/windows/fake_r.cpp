// A stand-in for R's Windows library (R.dll), for running the real quolmd.exe under
// wine where no R for Windows exists.
//
// It exports what R.def lists. What the program's Windows start-up and console hooks
// touch is modelled here: the start-up record, R's home lookup, the event pass,
// `UserBreak`, a tiny value model for the calls that the shared code makes on every
// prompt, and a read-eval-print loop that drives the program's hooks through the
// record. Every other function of R.def is a generated stub that ends the process
// with its name (fake_stubs), so an unmodelled call shows at once.
//
// Like R, it acts on a raised UserBreak in R_ProcessEvents (its event pass, which R's
// evaluation also runs as its interrupt check) by jumping to its top level at once, and
// raises the error of an expired elapsed-time limit there (R for Windows' setTimeLimit).
// Its jumps pass R_UnwindProtect's clean-up, which R_ContinueUnwind takes on to their
// target, and an error stops at R_tryCatchError unprinted, as R's do.
//
// Everything it observes goes to standard output as lines "fakeR: ...", flushed, so
// that tests read it in order with the program's own log lines (both use msvcrt's
// stdout). The loop reads one command per console line:
//   print TEXT   writes TEXT and a line end as regular output
//   busy         calls the Busy hook with 1, then with 0
//   wait         evaluates until UserBreak is set, then clears it and writes "interrupted"
//   pause-echo   makes the event pass that runs once the next line has been handed over
//                (during the program's echo of it) wait up to a second for an interrupt
//   break-pass   makes the next event pass raise UserBreak itself, as R does for a key
//                pressed in one of its windows, and so jump to the top level
//   ask          calls ShowMessage and YesNoCancel and writes "answer=<value>"
//   limit MS     an elapsed-time limit of MS milliseconds for each line from this one
//                on, as setTimeLimit(elapsed =) sets one (0: none)
//   repeat TEXT  writes TEXT over and over, a millisecond apart, for ten seconds at most
//                ("repeat ran out"), as repeat { cat(TEXT); Sys.sleep(0.001) }
//   read-line    reads a line at the prompt "? " inside the evaluation and writes
//                "got <line>", as readline("? ") does
//   quit N       ends the process with status N, as R's quit function does
// Environment: FAKE_R_LOCALE (the locale that setup_Rmainloop sets, default ""),
// FAKE_R_REGISTRY_HOME (what R's registry lookup finds when R_HOME is unset).

// windows.h first: R's headers then redefine TRUE and FALSE as Rboolean, and the
// start-up record's ReadConsole and WriteConsole lose the names of Win32's macros.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReadConsole
#undef WriteConsole

#define R_DLL_BUILD  // this file defines R's data itself
#include <R.h>
#include <Rembedded.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#include <R_ext/RStartup.h>
#include <R_ext/Rdynload.h>

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"

extern "C" int R_ReplDLLdo1(void);

/* ---- Recording ---- */

// One line in one write, like the program's own log lines.
static void record(const char *format, ...) {
    char text[2048] = "fakeR: ";
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text + 7, sizeof text - 8, format, args);
    va_end(args);
    std::strcat(text, "\n");
    std::fwrite(text, 1, std::strlen(text), stdout);
    std::fflush(stdout);
}

// Called by the generated stubs: a function of R.def that the stand-in does not model.
extern "C" void fakeUnexpected(const char *name) {
    record("unexpected call of %s", name);
    std::fprintf(stderr, "fakeR: unexpected call of %s\n", name);
    std::fflush(stderr);
    ExitProcess(97);
}

/* ---- Values ---- */

struct Context;

struct SEXPREC {
    SEXPTYPE type;
    std::string text;          // CHARSXP, SYMSXP
    std::vector<SEXP> items;   // STRSXP, VECSXP, EXPRSXP
    SEXP car = nullptr, cdr = nullptr;
    Context *target = nullptr; // a continuation token: where its stopped jump was going
};

static SEXP make(SEXPTYPE type, const std::string &text = "") {
    SEXP x = new SEXPREC();
    x->type = type;
    x->text = text;
    return x;
}

SEXP R_NilValue = make(NILSXP);
SEXP R_GlobalEnv = make(ENVSXP);
SEXP R_UnboundValue = make(SYMSXP);
SEXP R_NamesSymbol = make(SYMSXP, "names");
SEXP R_ClassSymbol = make(SYMSXP, "class");
SEXP R_BaseSymbol = make(SYMSXP, "base");
SEXP R_DoubleColonSymbol = make(SYMSXP, "::");
SEXP R_DimSymbol = make(SYMSXP, "dim");
SEXP R_DimNamesSymbol = make(SYMSXP, "dimnames");
SEXP R_RowNamesSymbol = make(SYMSXP, "row.names");
SEXP R_NaString = make(CHARSXP, "NA");
int R_NaInt = INT_MIN;
int UserBreak = 0;
Rboolean R_Interactive = TRUE;

extern "C" {

SEXP Rf_protect(SEXP x) { return x; }
void Rf_unprotect(int) {}
void R_PreserveObject(SEXP) {}
int TYPEOF(SEXP x) { return x->type; }
int LENGTH(SEXP x) { return static_cast<int>(x->items.size()); }
R_xlen_t XLENGTH(SEXP x) { return LENGTH(x); }
R_xlen_t Rf_xlength(SEXP x) { return LENGTH(x); }
int ALTREP(SEXP) { return 0; }
R_len_t Rf_length(SEXP x) { return LENGTH(x); }
SEXP STRING_ELT(SEXP x, R_xlen_t i) { return x->items.at(i); }
SEXP VECTOR_ELT(SEXP x, R_xlen_t i) { return x->items.at(i); }
const char *R_CHAR(SEXP x) { return x->text.c_str(); }
SEXP Rf_mkChar(const char *text) { return make(CHARSXP, text); }

SEXP Rf_mkString(const char *text) {
    SEXP x = make(STRSXP);
    x->items.push_back(Rf_mkChar(text));
    return x;
}

SEXP SETCAR(SEXP x, SEXP value) { return x->car = value; }
SEXP R_MakeUnwindCont(void) {
    SEXP x = make(LISTSXP);
    x->car = x->cdr = R_NilValue;
    return x;
}

}  // extern "C"

/* ---- Jumps ---- */

static void write(const std::string &text, int type);

// R's contexts as far as its jumps go: R_UnwindProtect's, which every jump that passes
// them stops at (R_ContinueUnwind takes it on), and R_tryCatchError's, the targets of
// errors. Without a target a jump goes to the top level, the loop's step.
struct Context {
    void *jump[5];
    bool catchesErrors;
    Context *outer;
};

static void *topLevel[5];              // R's top level, in the loop's step
static Context *innermost = nullptr;   // the contexts open now
static Context *jumpTarget = nullptr;  // where the jump under way goes
static std::string errorMessage;       // the message of the error under way

// Jumps towards `target` (or the top level): to the first context on the way that stops it.
[[noreturn]] static void jumpTowards(Context *target) {
    Context *stop = innermost;
    while (stop && stop != target && stop->catchesErrors) stop = stop->outer;
    jumpTarget = target;
    innermost = stop ? stop->outer : nullptr;
    if (!stop) __builtin_longjmp(topLevel, 1);
    __builtin_longjmp(stop->jump, 1);
}

// R's error: caught by the innermost R_tryCatchError unprinted, else printed by R's
// default handler on its way to the top level.
[[noreturn]] static void raiseError(const std::string &message) {
    Context *catcher = innermost;
    while (catcher && !catcher->catchesErrors) catcher = catcher->outer;
    errorMessage = message;
    if (!catcher) write("Error: " + message + "\n", 1);
    jumpTowards(catcher);
}

extern "C" {

SEXP R_UnwindProtect(SEXP (*fun)(void *), void *data, void (*cleanfun)(void *, Rboolean), void *cleandata, SEXP cont) {
    Context context{{}, false, innermost};
    innermost = &context;
    if (__builtin_setjmp(context.jump)) {
        cont->target = jumpTarget;
        cleanfun(cleandata, TRUE);
        R_ContinueUnwind(cont);
    }
    SEXP result = fun(data);
    innermost = context.outer;
    cleanfun(cleandata, FALSE);
    return result;
}

void R_ContinueUnwind(SEXP cont) {
    record("R_ContinueUnwind");
    jumpTowards(cont->target);
}

SEXP Rf_install(const char *name) { return make(SYMSXP, name); }

// The only option asked for is the prompt, which the stand-in's loop shows.
SEXP Rf_GetOption1(SEXP tag) { return Rf_mkString(tag->text == "prompt" ? "> " : ""); }

// An error condition: a list whose first element is the message.
static SEXP errorCondition(const std::string &message) {
    SEXP condition = make(VECSXP);
    condition->items.push_back(Rf_mkString(message.c_str()));
    return condition;
}

SEXP R_tryCatchError(SEXP (*body)(void *), void *bdata, SEXP (*handler)(SEXP, void *), void *hdata) {
    Context context{{}, true, innermost};
    innermost = &context;
    if (__builtin_setjmp(context.jump)) return handler(errorCondition(errorMessage), hdata);
    SEXP result = body(bdata);
    innermost = context.outer;
    return result;
}

// The global environment of the stand-in holds nothing.
SEXP R_lsInternal(SEXP, Rboolean) { return make(STRSXP); }

// Records each text the program asks to parse; nothing is evaluated here.
SEXP R_ParseVector(SEXP text, int, ParseStatus *status, SEXP) {
    record("parse %s", R_CHAR(STRING_ELT(text, 0)));
    *status = PARSE_ERROR;
    return R_NilValue;
}

}  // extern "C"

/* ---- Start-up ---- */

static void defaultWriteConsole(const char *, int) {}
static void defaultCallBack(void) {}
static void defaultBusy(int) {}

static structRstart params;   // as the program handed it to R_SetParams
static structRstart defaults; // as R_DefParams left it

// "null", "default" (R_DefParams's value) or "set" (the program's own).
template <typename Hook>
static const char *hookState(Hook hook, Hook byDefault) {
    return hook == nullptr ? "null" : hook == byDefault ? "default" : "set";
}

// True when the fields that the program must leave alone still hold R's defaults.
static bool othersKept(const structRstart &p) {
    return p.LoadSiteFile == defaults.LoadSiteFile && p.LoadInitFile == defaults.LoadInitFile &&
           p.DebugInitFile == defaults.DebugInitFile && p.vsize == defaults.vsize && p.nsize == defaults.nsize &&
           p.max_vsize == defaults.max_vsize && p.max_nsize == defaults.max_nsize && p.ppsize == defaults.ppsize &&
           p.NoRenviron == defaults.NoRenviron;
}

extern "C" {

// R's lookup: the environment's R_HOME, else the registry (modelled by an environment variable).
char *get_R_HOME(void) {
    const char *env = std::getenv("R_HOME");
    const char *registry = std::getenv("FAKE_R_REGISTRY_HOME");
    const char *found = env && *env ? env : registry && *registry ? registry : nullptr;
    record("get_R_HOME R_HOME=%s -> %s", env ? env : "(unset)", found ? found : "(none)");
    return found ? _strdup(found) : nullptr;
}

char *getRUser(void) {
    record("getRUser");
    return _strdup("C:\\users\\quolm\\Documents");
}

void R_setStartTime(void) { record("R_setStartTime"); }
void readconsolecfg(void) { record("readconsolecfg"); }

// Defaults that differ from what the program sets, so that its settings show. Like
// R before 4.2, EmitEmbeddedUTF8 and the fields added in R 4.2 are left untouched.
void R_DefParams(Rstart rp) {
    record("R_DefParams");
    rp->R_Quiet = TRUE;
    rp->R_NoEcho = TRUE;
    rp->R_Interactive = FALSE;
    rp->R_Verbose = TRUE;
    rp->LoadSiteFile = TRUE;
    rp->LoadInitFile = TRUE;
    rp->DebugInitFile = FALSE;
    rp->RestoreAction = SA_NORESTORE;
    rp->SaveAction = SA_SAVEASK;
    rp->vsize = 6291456;
    rp->nsize = 350000;
    rp->max_vsize = 123456789;
    rp->max_nsize = 987654321;
    rp->ppsize = 50000;
    rp->NoRenviron = FALSE;
    rp->RstartVersion = 0;
    rp->rhome = nullptr;
    rp->home = nullptr;
    rp->ReadConsole = nullptr;
    rp->WriteConsole = defaultWriteConsole;
    rp->CallBack = defaultCallBack;
    rp->ShowMessage = nullptr;
    rp->YesNoCancel = nullptr;
    rp->Busy = defaultBusy;
    rp->CharacterMode = RGui;
    rp->WriteConsoleEx = nullptr;
    defaults = *rp;
}

void R_SetParams(Rstart rp) {
    params = *rp;
    record("R_SetParams R_Quiet=%d R_NoEcho=%d R_Interactive=%d R_Verbose=%d RestoreAction=%d SaveAction=%d "
           "CharacterMode=%d EmitEmbeddedUTF8=%d others=%s",
           rp->R_Quiet, rp->R_NoEcho, rp->R_Interactive, rp->R_Verbose, rp->RestoreAction, rp->SaveAction,
           rp->CharacterMode, rp->EmitEmbeddedUTF8, othersKept(*rp) ? "default" : "changed");
    record("R_SetParams rhome=%s home=%s", rp->rhome ? rp->rhome : "(null)", rp->home ? rp->home : "(null)");
    record("R_SetParams ReadConsole=%s WriteConsole=%s WriteConsoleEx=%s CallBack=%s ShowMessage=%s "
           "YesNoCancel=%s Busy=%s",
           hookState(rp->ReadConsole, defaults.ReadConsole), hookState(rp->WriteConsole, defaults.WriteConsole),
           hookState(rp->WriteConsoleEx, defaults.WriteConsoleEx), hookState(rp->CallBack, defaults.CallBack),
           hookState(rp->ShowMessage, defaults.ShowMessage), hookState(rp->YesNoCancel, defaults.YesNoCancel),
           hookState(rp->Busy, defaults.Busy));
}

}  // extern "C"

/* ---- Interrupts and time limits ---- */

static unsigned char *readBuffer = nullptr;  // R's console buffer while a read runs
static bool pauseAfterHandOver = false;      // set by "pause-echo"
static bool breakInPass = false;             // set by "break-pass"
static ULONGLONG limitLength = 0;            // set by "limit": milliseconds, or 0
static ULONGLONG limitAt = 0;                // when the limit expires, or 0: no limit now

// Console output the way R writes it: the typed writer when no plain writer is set.
static void write(const std::string &text, int type) {
    if (params.WriteConsole)
        params.WriteConsole(text.c_str(), static_cast<int>(text.size()));
    else
        params.WriteConsoleEx(text.c_str(), static_cast<int>(text.size()), type);
}

extern "C" {

// R sets its locale from the user's settings here; the tests choose it.
void setup_Rmainloop(void) {
    const char *wanted = std::getenv("FAKE_R_LOCALE");
    const char *locale = std::setlocale(LC_ALL, wanted ? wanted : "");
    record("setup_Rmainloop locale=%s", locale ? locale : "(refused)");
    write("Stand-in R for quolmd's tests\n", 0);
}

void R_ReplDLLinit(void) { record("R_ReplDLLinit"); }

// The event pass. Like R, it raises the error of an expired time limit, which it clears
// first (recorded), and acts on a raised UserBreak by clearing it and jumping to the
// top level at once, over whatever runs below (recorded). After "pause-echo", the pass
// that runs once R's buffer holds the next line (the program has handed it over and
// echoes it) records that it pauses and waits up to a second for an interrupt.
void R_ProcessEvents(void) {
    if (pauseAfterHandOver && readBuffer && readBuffer[0]) {
        pauseAfterHandOver = false;
        record("R_ProcessEvents paused");
        // The program holds an interrupt back while its own pass runs, so UserBreak stays
        // clear: the pause lasts long enough for the test's interrupt to arrive on a
        // loaded machine.
        for (int ms = 0; ms < 15000 && !UserBreak; ++ms) Sleep(1);
    }
    if (breakInPass) breakInPass = false, UserBreak = 1;
    if (limitAt && GetTickCount64() >= limitAt) {
        limitAt = 0;
        record("R_ProcessEvents time limit");
        raiseError("reached elapsed time limit");
    }
    if (!UserBreak) return;
    UserBreak = 0;
    record("R_ProcessEvents interrupt");
    jumpTowards(nullptr);
}

struct _DllInfo {
    int unused;
};
static DllInfo embedding;
DllInfo *R_getEmbeddingDllInfo(void) { return &embedding; }

int R_registerRoutines(DllInfo *, const R_CMethodDef *const c, const R_CallMethodDef *const call,
                       const R_FortranMethodDef *const fortran, const R_ExternalMethodDef *const external) {
    std::string names;
    for (const R_CallMethodDef *entry = call; entry && entry->name; ++entry)
        names += std::string(names.empty() ? "" : ",") + entry->name + "/" + std::to_string(entry->numArgs);
    record("R_registerRoutines call=%s others=%s", names.c_str(), c || fortran || external ? "set" : "null");
    return 1;
}

Rboolean R_useDynamicSymbols(DllInfo *, Rboolean value) {
    record("R_useDynamicSymbols %d", value);
    return TRUE;
}

}  // extern "C"

/* ---- The read-eval-print loop ---- */

// Evaluates until the program raises UserBreak: the test decides how long it waits.
static void waitForBreak() {
    while (!UserBreak) Sleep(1);
    UserBreak = 0;
    write("interrupted\n", 1);
}

static void ask() {
    params.ShowMessage("A message from R");
    int answer = params.YesNoCancel("A question from R?");
    write("answer=" + std::to_string(answer) + "\n", 0);
}

// Writes the text over and over until R's checks end it, for ten seconds at most.
static void repeatWriting(const std::string &text) {
    for (ULONGLONG end = GetTickCount64() + 10000; GetTickCount64() < end; Sleep(1)) write(text, 0);
    write("repeat ran out\n", 0);
}

static void readLine() {
    char buffer[4096] = "";
    params.ReadConsole("? ", reinterpret_cast<unsigned char *>(buffer), sizeof buffer, 0);
    write(std::string("got ") + buffer, 0);
}

static void evaluate(std::string line) {
    limitAt = limitLength ? GetTickCount64() + limitLength : 0;  // R restarts the limit for each line
    R_ProcessEvents();  // R's evaluation checks for an interrupt
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::string command = line.substr(0, line.find(' '));
    std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
    if (command == "print") write(rest + "\n", 0);
    if (command == "busy") params.Busy(1), params.Busy(0);
    if (command == "wait") waitForBreak();
    if (command == "ask") ask();
    if (command == "pause-echo") pauseAfterHandOver = true;
    if (command == "break-pass") breakInPass = true;
    if (command == "limit") limitLength = std::strtoull(rest.c_str(), nullptr, 10), limitAt = 0;
    if (command == "repeat") repeatWriting(rest);
    if (command == "read-line") readLine();
    if (command == "quit") std::exit(std::atoi(rest.c_str()));
}

// One prompt: the line read, then evaluated.
static void readEvaluate() {
    static unsigned char buffer[4096];
    params.CallBack();
    buffer[0] = '\0';
    readBuffer = buffer;
    params.ReadConsole("> ", buffer, sizeof buffer, 1);
    readBuffer = nullptr;
    std::string line(reinterpret_cast<char *>(buffer));
    record("read %s", hex(line).c_str());
    evaluate(line);
}

// One step of R's loop: a line read and evaluated. An interrupt lands at the step's top
// level, and the step ends, as R's does.
extern "C" int R_ReplDLLdo1(void) {
    if (__builtin_setjmp(topLevel)) {
        readBuffer = nullptr;
        innermost = nullptr;
        return 1;
    }
    readEvaluate();
    return 1;
}
