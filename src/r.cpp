#include "r.h"

#ifdef _WIN32
// Before R's headers, which then make TRUE and FALSE R's own again. Win32's ReadConsole
// and WriteConsole macros would rename the fields of R's start-up record.
#include <winsock2.h>
#include <windows.h>
#undef ReadConsole
#undef WriteConsole
#endif

#include "network.h"
#include "quolm.h"
#include "rguard.h"
#include "sexp2json.h"
#include "thread.h"

#include <R.h>  // R_ProcessEvents
#include <Rembedded.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#include <R_ext/RStartup.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#ifndef _WIN32
#define R_INTERFACE_PTRS
#include <Rinterface.h>
#include <R_ext/GraphicsEngine.h>  // declares R_interrupts_pending
#define HAVE_SYS_SELECT_H
#include <R_ext/eventloop.h>

#include <fcntl.h>
#include <unistd.h>
#endif

#include <fmt/printf.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" void run_Rmainloop(void);

// State shared with other threads lives on the heap and is never freed: R's exit runs
// static destructors while client threads and the console-output thread still use it.
std::vector<RNetCommand> &RInstance::waitingCommands = *new std::vector<RNetCommand>();
std::atomic<bool> RInstance::initialized{false};
std::atomic<void (*)()> RInstance::wakeUp{nullptr};
std::string &RInstance::cmdRemainder = *new std::string();
std::vector<ROutput> &RInstance::bufferOutput = *new std::vector<ROutput>();
bool RInstance::bufferRecent = false;
bool RInstance::cmdHasError = false;
bool RInstance::cmdIsExecuting = false;
std::string RInstance::cmdCurrent;
std::chrono::steady_clock::time_point RInstance::cmdStart;

#ifdef _WIN32
using WaitUnit = std::chrono::milliseconds;  // R for Windows is polled in milliseconds
#else
using WaitUnit = std::chrono::microseconds;
#endif

// Signalled (under Thread::mutex) when the output buffer stops being empty.
static pthread_cond_t outputWritten = PTHREAD_COND_INITIALIZER;

/* ---- Command queue ---- */

#ifdef _WIN32
// R for Windows' interrupt flag: R acts on it at its next event pass.
static void setInterruptFlag(int value) {
    UserBreak = value;
}
#else
static void setInterruptFlag(int value) {
    R_interrupts_pending = value;
}
#endif

// Appends one command under the global mutex, then wakes R's input wait.
static void queueCommand(RNetCommand command) {
    Thread::LockMutex();
    RInstance::waitingCommands.push_back(std::move(command));
    Thread::UnlockMutex();
    if (auto wake = RInstance::wakeUp.load()) wake();
}

void RInstance::cmdAddInput(const std::string &line) {
    queueCommand(RNetCommand{"input", line, ""});
}

void RInstance::cmdAddListEnv(const std::string &env) {
    queueCommand(RNetCommand{"env", env, ""});
}

void RInstance::cmdAddExpr(const std::string &id, const std::string &expr, bool excerpt) {
    queueCommand(RNetCommand{excerpt ? "excerpt" : "expr", id, expr});
}

void RInstance::cmdInterrupt() {
    Thread::LockMutex();
    auto isInput = [](const RNetCommand &command) { return command.type == "input"; };
    waitingCommands.erase(std::remove_if(waitingCommands.begin(), waitingCommands.end(), isInput),
                          waitingCommands.end());
    cmdRemainder.clear();
    setInterruptFlag(1);
    Thread::UnlockMutex();
    if (auto wake = wakeUp.load()) wake();
}

/* ---- Waking R's input wait ---- */

#ifdef _WIN32
// R for Windows has no input handlers to wait on: its input wait polls (waitForActivity).
static void installWakeUp() {}
#else
// A non-blocking pipe whose read end sits among R's input handlers: a byte written to it
// ends a wait blocked in R_checkActivityEx. R runs input handlers in other places too
// (Sys.sleep, event passes), so its handler only drains the pipe.
static int wakePipe[2] = {-1, -1};
static constexpr int wakeActivity = 7;

static void writeWakeByte() {
    char byte = 1;
    ssize_t written = write(wakePipe[1], &byte, 1);  // a full pipe is already a wake-up
    (void)written;
}

static void drainWakePipe(void *) {
    char bytes[256];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Main thread, after R's event loop is set up. Without a pipe the wait polls instead.
static void installWakeUp() {
    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    addInputHandler(R_InputHandlers, wakePipe[0], drainWakePipe, wakeActivity);
    RInstance::wakeUp = writeWakeByte;
}
#endif

/* ---- Events ---- */

#ifdef _WIN32
void RInstance::processREvents() {
    R_ProcessEvents();
}

static void waitForActivity() {
    std::this_thread::sleep_for(WaitUnit(5));
}
#else
// R_checkActivity acts on a pending interrupt by jumping to R's top level; from inside a
// console hook that would cross C++ frames. Passing this callback stops that: R acts on
// the interrupt at its own next check inside the evaluation.
static void ignoreInterrupt() {}

void RInstance::processREvents() {
    R_ProcessEvents();
    fd_set *ready = R_checkActivityEx(0, 1, ignoreInterrupt);
    if (ready) R_runHandlers(R_InputHandlers, ready);
}

// Blocks until one of R's input handlers (the wake-up pipe, the help server, ...) is ready
// or R's polling interval passes, then serves them, as R's own console reader does.
static void waitForActivity() {
    int timeout = wakePipe[0] < 0 ? 5 : (R_wait_usec > 0 ? R_wait_usec : -1);
    fd_set *ready = R_checkActivityEx(timeout, 1, ignoreInterrupt);
    R_runHandlers(R_InputHandlers, ready);  // with nothing ready: R's polled events
}
#endif

/* ---- Console output ---- */

// Main thread. Appends to the buffer, merging with a last record of the same type.
static void bufferText(std::string text, int type) {
    Thread::LockMutex();
    auto &buffer = RInstance::bufferOutput;
    if (buffer.empty()) pthread_cond_signal(&outputWritten);
    if (!buffer.empty() && buffer.back().type == type) {
        buffer.back().text += text;
    } else {
        buffer.push_back(ROutput{std::move(text), type});
    }
    RInstance::bufferRecent = true;
    Thread::UnlockMutex();
}

// Messages are made valid UTF-8 while R's locale is UTF-8. R sets its locale while it
// starts (before the user's profile runs) and Sys.setlocale changes it at any line, so
// the flag follows it at each console write and each prompt.
static void followLocale() {
    Network::utf8Text = SEXP2JSON::nativeIsUtf8();
}

void RInstance::myWriteConsoleEx(const char *text, int length, int type) {
    followLocale();
    processREvents();
    std::string piece(text, length);
    if (type == 1) cmdHasError = true;
    size_t visible = strnlen(text, length);
    bufferText(std::move(piece), type);
    Quolm::log(std::string(text, visible), 3);
}

void RInstance::myBusy(int which) {
    Network::sendBusy(which == 1);
}

// Console-output thread. Sleeps while the buffer is empty; then true when a batch should
// leave: no write since the last pass, or more than 2000 bytes buffered.
static bool batchDue() {
    Thread::LockMutex();
    while (RInstance::bufferOutput.empty()) pthread_cond_wait(&outputWritten, &Thread::mutex);
    bool due = true;
    if (RInstance::bufferRecent) {
        RInstance::bufferRecent = false;
        size_t total = 0;
        for (auto &record : RInstance::bufferOutput) total += record.text.size();
        due = total > 2000;
    }
    Thread::UnlockMutex();
    return due;
}

void RInstance::consoleBuffer() {
    std::vector<ROutput> batch;
    for (;;) {
        std::this_thread::sleep_for(WaitUnit(10));
        if (!batchDue()) continue;
        Thread::LockMutex();
        batch.swap(bufferOutput);
        Thread::UnlockMutex();
        Network::sendOutput(batch);
        batch.clear();
    }
}

/* ---- Evaluation ---- */

// The call base::suppressWarnings(<expr>). R keeps a warning until the end of the next
// top-level evaluation, where it would be printed after the user's next line and mark
// that line as failed; what the program evaluates for itself (its statements, requests)
// lets no warning through. Runs inside the guard.
static SEXP withoutWarnings(SEXP expr) {
    SEXP function = Rf_protect(Rf_lang3(R_DoubleColonSymbol, R_BaseSymbol, Rf_install("suppressWarnings")));
    SEXP call = Rf_lang2(function, expr);
    Rf_unprotect(1);
    return call;
}

// Parses "base::try(<text>, TRUE)" as one expression. Returns the call to evaluate,
// protected once (the caller unprotects it), or nullptr with nothing protected.
static SEXP parseWrapped(const std::string &text) {
    std::string wrapped = "base::try(" + text + ", TRUE)";
    const char *source = wrapped.c_str();
    try {
        return RGuard::call([source]() -> SEXP {
            SEXP vector = Rf_protect(Rf_mkString(source));
            ParseStatus status;
            SEXP parsed = Rf_protect(R_ParseVector(vector, 1, &status, R_NilValue));
            bool accepted = status == PARSE_OK && TYPEOF(parsed) == EXPRSXP && LENGTH(parsed) == 1;
            SEXP call = accepted ? withoutWarnings(VECTOR_ELT(parsed, 0)) : nullptr;
            Rf_unprotect(2);
            return call ? Rf_protect(call) : nullptr;
        });
    } catch (const RError &) {
        return nullptr;
    }
}

// Evaluates the parsed call in the global environment. R_tryEval never jumps: it stops
// errors and interrupts itself. Returns nullptr when the evaluation did not complete.
static SEXP evaluateParsed(SEXP call) {
    int failed = 0;
    SEXP value = R_tryEval(call, R_GlobalEnv, &failed);
    return failed ? nullptr : value;
}

void RInstance::executeExpr(const std::string &statement) {
    SEXP parsed = parseWrapped(statement);
    if (!parsed) return;
    evaluateParsed(parsed);
    Rf_unprotect(1);
}

static picojson::value describe(SEXP value, bool excerpt) {
    return excerpt ? SEXP2JSON::getExcerpt(value, "") : SEXP2JSON::getFull(value, "");
}

// The description of the string scalar `text`, as a failed request is answered.
static picojson::value describeText(const std::string &text, bool excerpt) {
    const char *chars = text.c_str();
    try {
        SEXP value = RGuard::call([chars] { return Rf_protect(Rf_mkString(chars)); });
        picojson::value result;
        try {
            result = describe(value, excerpt);
        } catch (const RError &) {
        }
        Rf_unprotect(1);
        return result;
    } catch (const RError &) {
        return picojson::value();
    }
}

// The description of the value, or of "Error: <message>" when describing it fails.
static picojson::value describeResult(SEXP value, bool excerpt) {
    if (!value) return describeText("Error: interrupted\n", excerpt);
    Rf_protect(value);
    picojson::value result;
    try {
        result = describe(value, excerpt);
    } catch (const RError &error) {
        result = describeText("Error: " + error.message() + "\n", excerpt);
    }
    Rf_unprotect(1);
    return result;
}

void RInstance::executeNetworkExpr(const std::string &id, const std::string &expr, bool excerpt) {
    SEXP parsed = parseWrapped(expr);
    if (!parsed) return;
    picojson::value result = describeResult(evaluateParsed(parsed), excerpt);
    Rf_unprotect(1);
    Network::sendExprResult(id, result);
}

/* ---- Listing the global environment ---- */

// The entry of a variable that is not read (an active binding) or whose lookup or
// description failed.
static picojson::value unknownEntry(const std::string &name) {
    picojson::object entry{{"name", picojson::value(name)},
                           {"subtype", picojson::value("")},
                           {"type", picojson::value("unknown")},
                           {"value", picojson::value("")}};
    return picojson::value(entry);
}

// The value bound to the name in the global environment, or R_UnboundValue. An active
// binding is not run: reading a variable for the listing must run no user code (it
// could count, print or sleep at every prompt). Runs inside the guard.
static SEXP lookUpGlobal(const char *name) {
    SEXP symbol = Rf_install(name);
    if (R_BindingIsActive(symbol, R_GlobalEnv)) return R_UnboundValue;
    return Rf_findVar(symbol, R_GlobalEnv);
}

// Looks the variable up and describes it as an excerpt.
static picojson::value describeVariable(const std::string &name) {
    const char *symbol = name.c_str();
    SEXP value;
    try {
        value = RGuard::call([symbol] { return lookUpGlobal(symbol); });
    } catch (const RError &) {
        return unknownEntry(name);
    }
    if (value == R_UnboundValue) return unknownEntry(name);
    Rf_protect(value);
    picojson::value entry;
    try {
        entry = SEXP2JSON::getExcerpt(value, name);
    } catch (const RError &) {
        entry = unknownEntry(name);
    }
    Rf_unprotect(1);
    return entry;
}

// Every name bound in the global environment, dotted ones included; empty when R fails.
static std::vector<std::string> globalNames() {
    try {
        SEXP names = RGuard::call([] { return Rf_protect(R_lsInternal(R_GlobalEnv, TRUE)); });
        std::vector<std::string> strings;
        try {
            strings = SEXP2JSON::toStringVector(names);
        } catch (const RError &) {
        }
        Rf_unprotect(1);
        return strings;
    } catch (const RError &) {
        return {};
    }
}

void RInstance::listEnv(const std::string &env) {
    picojson::array content;
    for (auto &name : globalNames()) content.push_back(describeVariable(name));
    picojson::value list(std::move(content));
    Network::sendEnvironmentList(env, list);
}

/* ---- Routines called from R ---- */

// The routines run in the middle of an R evaluation. A wrong argument is refused with an
// ordinary R error, raised (like Rf_translateChar's own errors) from the routine's frame,
// where no C++ object is alive; the sends happen in helpers that have returned by then.

static bool isStringWithElement(SEXP x) {
    return TYPEOF(x) == STRSXP && XLENGTH(x) >= 1;
}

static void sendURL(const char *url) {
    Network::sendURL(url);
}

static void sendInspect(const char *expr, bool complex) {
    Network::sendInspect(expr, complex);
}

// Data frames, matrices and atomic vectors longer than 1 are worth a table view.
static bool isComplexValue(SEXP value) {
    if (Rf_inherits(value, "data.frame") || Rf_isMatrix(value)) return true;
    return Rf_isVectorAtomic(value) && Rf_length(value) > 1;
}

extern "C" SEXP QuolmBrowserCall(SEXP url) {
    if (!isStringWithElement(url)) Rf_error("the URL must be a character vector");
    SEXP first = STRING_ELT(url, 0);
    if (first == R_NaString) return R_NilValue;
    sendURL(Rf_translateChar(first));
    return R_NilValue;
}

extern "C" SEXP QuolmViewCall(SEXP expr, SEXP value) {
    if (!isStringWithElement(expr)) Rf_error("the expression must be a character vector");
    SEXP first = STRING_ELT(expr, 0);
    if (first == R_NaString) return R_NilValue;
    sendInspect(Rf_translateChar(first), isComplexValue(value));
    return R_NilValue;
}

/* ---- Console input ---- */

// Length of the next piece of `text` that fits in `room` bytes: up to the last line end
// inside, else up to the last UTF-8 character boundary (R misreads a split character).
static size_t pieceLength(const std::string &text, size_t room) {
    if (text.size() <= room) return text.size();
    size_t lineEnd = text.rfind('\n', room - 1);
    if (lineEnd != std::string::npos) return lineEnd + 1;
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return cut > 0 ? cut : room;
}

// Moves the next piece of RInstance::cmdRemainder into R's buffer; false (and an empty
// buffer) when nothing remains. R's reader steps one byte past the NUL of a piece that
// ends without a line end, so a second NUL follows when it fits.
static bool handOverPiece(unsigned char *buffer, int size) {
    size_t room = size > 1 ? size - 1 : 0;
    Thread::LockMutex();
    std::string &rest = RInstance::cmdRemainder;
    size_t length = room ? pieceLength(rest, room) : 0;
    bool handed = length > 0;
    std::memcpy(buffer, rest.data(), length);
    rest.erase(0, length);
    Thread::UnlockMutex();
    buffer[length] = '\0';
    if (length + 1 < static_cast<size_t>(size)) buffer[length + 1] = '\0';
    return handed;
}

// At a prompt: reports the line handed to R last, when its report is due.
static void reportExecuted() {
    if (!RInstance::cmdIsExecuting) return;
    RInstance::cmdIsExecuting = false;
    auto elapsed = std::chrono::steady_clock::now() - RInstance::cmdStart;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    Network::sendCommandExecuted(RInstance::cmdCurrent, RInstance::cmdHasError, static_cast<double>(micros));
}

#ifdef _WIN32
// Appends one UTF-16 unit in the code page of the C runtime's current locale, or its
// escape \u{hex} when that code page holds it only by a best fit or a default character:
// wctomb would write a look-alike there ("O" for an omega) and change the user's code.
static void appendUnit(std::string &out, wchar_t unit) {
    std::vector<char> bytes(MB_CUR_MAX);
    UINT codePage = ___lc_codepage_func();
    int length;
    if (codePage == 0) {
        length = std::wctomb(bytes.data(), unit);  // the "C" locale: bytes up to 0xff, no look-alikes
    } else {
        BOOL usedDefault = FALSE;
        length = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &unit, 1, bytes.data(),
                                     static_cast<int>(bytes.size()), nullptr, &usedDefault);
        if (usedDefault) length = 0;
    }
    if (length > 0) {
        out.append(bytes.data(), length);
        return;
    }
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(unit));
    out += escape;
}

std::string RInstance::convertInput(const char *line) {
    int units = MultiByteToWideChar(CP_UTF8, 0, line, -1, nullptr, 0);
    if (units <= 0) return "";
    std::vector<wchar_t> wide(units);
    MultiByteToWideChar(CP_UTF8, 0, line, -1, wide.data(), units);
    std::string converted;
    for (int i = 0; i < units - 1; ++i) appendUnit(converted, wide[i]);  // the last is the NUL
    return converted;
}

// R for Windows reads its console in the code page of its locale. The converted text is
// what R, the echo and every report see from here on. Runs in the step that takes the
// line, under the global mutex: an interrupt finds the line either queued or converted.
static void convertLine(RNetCommand &line) {
    line.arg = RInstance::convertInput(line.arg.c_str());
}

unsigned long long RInstance::memoryLimit(unsigned long long totalPhys, bool capped) {
    unsigned long long limit = totalPhys >> 20;
    return capped && limit > 3584 ? 3584 : limit;
}

// R's memory limit follows the physical memory; a 32-bit R cannot use more than 3584 MiB.
// Left out when the system does not tell the memory size.
static void setMemoryLimit() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return;
    unsigned long long limit = RInstance::memoryLimit(status.ullTotalPhys, sizeof(void *) == 4);
    RInstance::executeExpr("memory.limit(" + std::to_string(limit) + ")");
    Quolm::log(fmt::sprintf("Setting memory limit to %d MB", limit), 3);
}
#else
static void convertLine(RNetCommand &) {}  // R reads the bytes as they came
static void setMemoryLimit() {}            // R's memory limit is a Windows setting
#endif

// R's first prompt: R is ready; the help server starts now that the options are set.
static void finishStartUp() {
    for (int pass = 0; pass < 2; pass++) {
        RInstance::processREvents();
        std::this_thread::sleep_for(WaitUnit(1));
    }
    RInstance::initialized = true;
    Network::sendInitialized();
    setMemoryLimit();
    RInstance::executeExpr("suppressMessages(tools::startDynamicHelp())");
}

// What the clients learn at each prompt, in this order.
static void reportPrompt(const char *prompt) {
    followLocale();
    Network::setWD();
    reportExecuted();
    if (!RInstance::initialized) finishStartUp();
    RInstance::listEnv("R_GlobalEnv");
    RInstance::myWriteConsoleEx(prompt, static_cast<int>(std::strlen(prompt)), 2);
    Network::setPrompt(prompt);
}

// Holding the global mutex: nothing is left to interrupt while R waits at its prompt,
// so an interrupt raised now must not strike what runs next.
static void clearStaleInterrupt() {
    setInterruptFlag(0);
}

static bool headIsInput() {
    Thread::LockMutex();
    clearStaleInterrupt();
    bool input = !RInstance::waitingCommands.empty() && RInstance::waitingCommands.front().type == "input";
    Thread::UnlockMutex();
    return input;
}

// Takes the input line at the head and makes what R will see of it (the text up
// to its first NUL) the value to hand over. False when an interrupt removed it meanwhile.
static bool takeLine(RNetCommand &line) {
    Thread::LockMutex();
    clearStaleInterrupt();
    auto &queue = RInstance::waitingCommands;
    bool taken = !queue.empty() && queue.front().type == "input";
    if (taken) {
        line = std::move(queue.front());
        queue.erase(queue.begin());
        convertLine(line);
        RInstance::cmdRemainder = line.arg.substr(0, line.arg.find('\0'));
    }
    Thread::UnlockMutex();
    return taken;
}

// Copies the head command and removes it unless it is an input line.
// False when the queue is empty.
static bool takeRequest(RNetCommand &command) {
    Thread::LockMutex();
    clearStaleInterrupt();
    auto &queue = RInstance::waitingCommands;
    bool any = !queue.empty();
    if (any) {
        command = queue.front();
        if (command.type != "input") queue.erase(queue.begin());
    }
    Thread::UnlockMutex();
    return any;
}

// Takes the request at the head of the queue and runs it; false when there is none.
static bool serveRequest() {
    RNetCommand command;
    if (!takeRequest(command)) return false;
    if (command.type == "env") RInstance::listEnv("R_GlobalEnv");
    else if (command.type == "expr") RInstance::executeNetworkExpr(command.arg, command.expr, false);
    else if (command.type == "excerpt") RInstance::executeNetworkExpr(command.arg, command.expr, true);
    return true;
}

// Serves requests while R waits, until an input line can be taken.
static RNetCommand waitForLine() {
    bool firstLook = true;
    for (;;) {
        if (headIsInput()) {
            if (firstLook) RInstance::processREvents();
            RNetCommand line;
            if (takeLine(line)) return line;
        }
        firstLook = false;
        // No C++ object is alive here while R's handlers run.
        RInstance::processREvents();
        if (!serveRequest()) waitForActivity();
    }
}

// Echo, report and log a value once, however many pieces R reads it in.
static void startLine(const RNetCommand &line) {
    std::string visible = line.arg.substr(0, line.arg.find('\0'));
    RInstance::myWriteConsoleEx(visible.data(), static_cast<int>(visible.size()), 3);
    Network::sendCommandExecuting(line.arg);
    Quolm::log("New input: " + visible, 3);
    RInstance::cmdIsExecuting = true;
    RInstance::cmdHasError = false;
    RInstance::cmdCurrent = line.arg;
    RInstance::cmdStart = std::chrono::steady_clock::now();
}

int RInstance::myReadConsole(const char *prompt, unsigned char *buffer, int size, int) {
    // A value longer than R's buffer continues with no prompt steps between its pieces.
    if (handOverPiece(buffer, size)) return 1;
    reportPrompt(prompt);
    RNetCommand line = waitForLine();
    handOverPiece(buffer, size);
    startLine(line);
    return 1;
}

/* ---- Start-up ---- */

// R keeps routines as untyped function pointers; `void (*)()` is the neutral step there.
template <typename Function>
static DL_FUNC routine(Function function) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

static const R_CallMethodDef routines[] = {
    {"QuolmBrowser", routine(&QuolmBrowserCall), 1},
    {"QuolmView", routine(&QuolmViewCall), 2},
    {nullptr, nullptr, 0},
};

// The public package repository that R's repository option points at.
static const char *repositoryURL = "https://cloud.r-project.org";

// The fields that every build sets in R's start-up record.
static void setCommonParameters(structRstart &params) {
    params.R_Quiet = FALSE;
    params.R_NoEcho = FALSE;
    params.R_Interactive = TRUE;
    params.R_Verbose = FALSE;
    params.RestoreAction = SA_RESTORE;
    params.SaveAction = SA_NOSAVE;
}

#ifdef _WIN32
// R 4.0 and 4.1 for Windows read the record up to EmitEmbeddedUTF8 (R 4.2 added fields
// after it, and its version number in bits of what was an int): R's current header must
// still give those fields R 4.1's places.
static_assert(offsetof(structRstart, rhome) == (sizeof(void *) == 8 ? 88 : 60), "start-up record layout");
static_assert(offsetof(structRstart, EmitEmbeddedUTF8) == (sizeof(void *) == 8 ? 168 : 100), "start-up record layout");

// R's message box, for when R_DefParams leaves it empty: the error stream, which outlasts
// a fatal message, and the clients, as error output.
static void showMessage(const char *message) {
    std::string text = std::string(message) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    RInstance::myWriteConsoleEx(text.c_str(), static_cast<int>(text.size()), 1);
}

// R's yes/no/cancel question, shown like a message and answered "cancel" (0), which
// changes nothing: nobody can answer it here.
static int answerCancel(const char *question) {
    showMessage(question);
    return 0;
}

static void setStartParameters(char *rHome) {
    structRstart params{};  // R before 4.2 leaves EmitEmbeddedUTF8 to the caller
    R_DefParams(&params);
    setCommonParameters(params);
    params.rhome = rHome;
    params.home = getRUser();
    params.ReadConsole = RInstance::myReadConsole;
    params.WriteConsole = nullptr;
    params.WriteConsoleEx = RInstance::myWriteConsoleEx;
    params.CallBack = RInstance::myCallBack;
    params.Busy = RInstance::myBusy;
    params.CharacterMode = RTerm;
    if (!params.ShowMessage) params.ShowMessage = showMessage;
    if (!params.YesNoCancel) params.YesNoCancel = answerCancel;
    R_SetParams(&params);
}

// R for Windows finds its home itself (R_HOME, then the registry) and takes the console
// hooks in its start-up record. Ends the process when R's home cannot be found.
static void startR() {
    char *rHome = get_R_HOME();
    if (!rHome) {
        std::fputs("R_HOME must be set in the environment or Registry\n", stderr);
        std::exit(1);
    }
    R_setStartTime();
    setStartParameters(rHome);
    FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));  // fails without a console: fine
    GA_initapp(0, nullptr);
    readconsolecfg();
}
#else
static void installHooks() {
    ptr_R_ReadConsole = RInstance::myReadConsole;
    ptr_R_WriteConsole = nullptr;
    ptr_R_WriteConsoleEx = RInstance::myWriteConsoleEx;
#ifndef __APPLE__
    // All console output, regular and error, then reaches the writer hook.
    R_Outputfile = nullptr;
    R_Consolefile = nullptr;
#endif
    ptr_R_Busy = RInstance::myBusy;
}

static void setStartParameters() {
    structRstart params;
    R_DefParams(&params);
    setCommonParameters(params);
    R_SetParams(&params);
}

static void startR() {
    char name[] = "Vanto", interactive[] = "--interactive";
    char *argv[] = {name, interactive};
    Rf_initialize_R(2, argv);
    installHooks();
    setStartParameters();
}
#endif

static void registerRoutines() {
    DllInfo *info = R_getEmbeddingDllInfo();
    R_registerRoutines(info, nullptr, routines, nullptr, nullptr);
    R_useDynamicSymbols(info, FALSE);
}

static void configureR(int helpPort) {
    RInstance::executeExpr("options(browser = function(url){.Call(\"QuolmBrowser\", url);}, help_type=\"html\")");
    RInstance::executeExpr("r <- getOption(\"repos\")");
    RInstance::executeExpr(
        "attach(list(view = function(expr){.Call(\"QuolmView\", deparse(substitute(expr)), expr); "
        "invisible(NULL);}), name=\"namespace:utils\", warn.conflicts = FALSE)");
    RInstance::executeExpr(std::string("r[\"CRAN\"] <- \"") + repositoryURL + "\"");
    RInstance::executeExpr("options(repos=r, help.ports=" + std::to_string(helpPort) +
                           ", menu.graphics=FALSE, max.print=10000)");
    RInstance::executeExpr("rm(r)");
}

// R's own check of the C stack depth stays as R sets it: R runs on the main thread,
// where that check is right, and it turns deep recursion into an ordinary R error.
void RInstance::init(int helpPort) {
    initialized = false;
    cmdIsExecuting = false;
    bufferRecent = false;
    std::thread(consoleBuffer).detach();
    startR();
    Quolm::log("Finishing R setup...", 3);
    setup_Rmainloop();
    R_ReplDLLinit();
    Quolm::log("Registering R functions...", 3);
    registerRoutines();
    Quolm::log("Configuring R...", 3);
    configureR(helpPort);
    installWakeUp();
    run_Rmainloop();
}

void RInstance::myCallBack() {}
