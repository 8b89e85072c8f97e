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
#include <poll.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <stdio_ext.h>  // __fpending
#endif
#else
// R.dll exports R's interactive flag too; Rinterface.h, which declares it, is Unix's.
extern "C" {
LibExtern Rboolean R_Interactive;
}

#include <cerrno>
#include <mutex>
#endif

#include <fmt/printf.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define QUOLM_SANITIZED 1
#endif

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

// The "interrupt" messages received so far: a request whose evaluation R stopped was
// interrupted only when this grew meanwhile, and a wait for room ends when it grows.
// Changed under Thread::mutex.
static std::atomic<unsigned> interruptsReceived{0};

// Set by the fork handler in a child that R forks (parallel's mcparallel and mclapply),
// which has R's thread alone: the locks, queues and network that it shares with the
// parent's threads may be held by threads that do not exist in it, and input from the
// front ends is the parent's. So every hook and routine of the program looks at this
// first, before it touches any of them.
static bool forkedChild = false;

// Signalled (under Thread::mutex) when the output buffer stops being empty.
static pthread_cond_t outputWritten = PTHREAD_COND_INITIALIZER;

// True while the console-output thread sends a batch it took. Under Thread::mutex.
static bool outputSending = false;

// Bytes of text in the output buffer, and the most it holds before writers wait for the
// console-output thread (which waits while every client is behind). Under Thread::mutex.
static size_t bufferBytes = 0;
static constexpr size_t bufferLimit = 4 << 20;

// Signalled (under Thread::mutex) when the console-output thread takes a batch and when
// an interrupt arrives: both end waits for room.
static pthread_cond_t roomOrInterrupt = PTHREAD_COND_INITIALIZER;

// What a wait for room has seen of interrupts: it ends for one that arrives after the mark
// only, so that R gets to act on it, while an interrupt that R cannot act on yet (in
// suspendInterrupts) lets no more through. Taken when a console write's first wait
// starts; the write's further waits share it. Under Thread::mutex.
struct InterruptMark {
    bool taken = false;
    unsigned received = 0;  // interruptsReceived
    bool pending = false;   // R's flag, which a signal can raise too
};

/* ---- Command queue ---- */

#ifdef _WIN32
// An interrupt that arrives while the program's own event pass runs, held back until the
// pass ends (see processREvents). The stack address of the outermost pass that runs, or
// 0. Under Thread::mutex.
static bool interruptHeld = false;
static std::uintptr_t passRunning = 0;

// R for Windows' interrupt flag: R acts on it at its next event pass.
static void setInterruptFlag(int value) {
    if (passRunning) interruptHeld = value;
    else UserBreak = value;
}

static bool interruptFlag() {
    return UserBreak != 0;
}

// R for Windows acts on a raised UserBreak in its event pass by jumping to its prompt.
// Called only from a frame that holds no C++ object.
static void raiseInterrupt() {
    UserBreak = 1;
    R_ProcessEvents();
}
#else
static void setInterruptFlag(int value) {
    R_interrupts_pending = value;
}

static bool interruptFlag() {
    return R_interrupts_pending != 0;
}

// R acts on the interrupt as its own console reader does: it jumps to its prompt.
// Called only from a frame that holds no C++ object.
static void raiseInterrupt() {
    Rf_onintrNoResume();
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

static void dropRemainder();

// The interrupts that dropped the queued input lines, under Thread::mutex: a value being
// taken meanwhile goes with them (see takeLine).
static unsigned inputDrops = 0;

// Until R is ready only the queued lines go: R would take the interrupt while it loads
// its base package, which it cannot survive.
void RInstance::cmdInterrupt() {
    Thread::LockMutex();
    auto isInput = [](const RNetCommand &command) { return command.type == "input"; };
    waitingCommands.erase(std::remove_if(waitingCommands.begin(), waitingCommands.end(), isInput),
                          waitingCommands.end());
    dropRemainder();
    inputDrops++;
    if (initialized) {
        interruptsReceived++;
        setInterruptFlag(1);
        pthread_cond_broadcast(&roomOrInterrupt);
    }
    Thread::UnlockMutex();
    if (auto wake = wakeUp.load()) wake();
}

/* ---- The program's input handlers ---- */

#ifndef _WIN32
// The descriptors of the input handlers that the program added to R's list. R's thread.
static std::vector<int> &ownDescriptors = *new std::vector<int>();

// R's thread. Adds `handler` for `fd` to R's input handlers, with `data` as its user data,
// and returns R's record of it.
static InputHandler *addHandler(int fd, InputHandlerProc handler, int activity, void *data) {
    InputHandler *added = addInputHandler(R_InputHandlers, fd, handler, activity);
    added->userData = data;
    return added;
}

// R's thread. The same for a descriptor of the program's own: a child that R forks drops
// the handler and closes `fd` and `other` (the pipe's other end, or -1): see
// dropParentHandlers.
static InputHandler *addOwnHandler(int fd, int other, InputHandlerProc handler, int activity, void *data = nullptr) {
    ownDescriptors.push_back(fd);
    if (other >= 0) ownDescriptors.push_back(other);
    return addHandler(fd, handler, activity, data);
}

// In a child that R forks (parallel's mcparallel and mclapply), on R's thread, which
// forked: the child inherits R's handler list and runs it wherever R waits or sleeps,
// where it would read what is meant for the parent: a wake-up byte of the command queue
// (the parent would then wait for a byte that never comes) or a connection to the help
// server (answered by a copy that dies with the child). Every handler the list held at
// the fork is removed, but for R's own standard input handler at its head; the program's
// own descriptors are closed, the others are their owners' to close. The records are
// unlinked, not freed: a fork made from inside a handler returns into R's walk of the list.
static void dropParentHandlers() {
    for (int fd : ownDescriptors) close(fd);
    ownDescriptors.clear();
    R_InputHandlers->next = nullptr;
}

// From now on a child that R forks knows itself as one, from its first step.
static void watchForks() {
    pthread_atfork(nullptr, nullptr, [] {
        forkedChild = true;
        dropParentHandlers();
    });
}
#else
static void watchForks() {}  // R for Windows does not fork
#endif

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
    if (forkedChild) return;  // the pipe is the parent's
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
    addOwnHandler(wakePipe[0], wakePipe[1], drainWakePipe, wakeActivity);
    RInstance::wakeUp = writeWakeByte;
}
#endif

/* ---- Events ---- */

// Set when an event pass stopped a jump of R's (an error raised by an input handler that
// R runs, or R for Windows' setTimeLimit error): the hook that ran the pass hands it back to R
// (RGuard::continueJump) once its own frames are gone, so that R's evaluation ends as
// if R_ProcessEvents had raised it there. Main thread.
static bool eventJump = false;

// From a frame of a console hook that R called and that holds no C++ object.
[[noreturn]] static void continueEventJump() {
    eventJump = false;
    RGuard::continueJump();
}

#ifdef _WIN32
// R_ProcessEvents acts on a raised UserBreak by jumping to R's top level at once; from the
// program's own passes that would cross C++ frames and skip the steps after them. The
// outermost pass therefore holds the interrupt back and raises it again when it ends: R
// acts on it at its own next check, as on Linux. A pass that R left by a jump (an error
// of R's) is over once a pass starts at its stack depth or above.
static bool holdInterrupt(std::uintptr_t pass) {
    Thread::LockMutex();
    bool outermost = !passRunning || pass >= passRunning;
    if (outermost) {
        interruptHeld = interruptHeld || UserBreak;
        UserBreak = 0;
        passRunning = pass;
    }
    Thread::UnlockMutex();
    return outermost;
}

static void releaseInterrupt() {
    Thread::LockMutex();
    passRunning = 0;
    if (interruptHeld) UserBreak = 1;
    interruptHeld = false;
    Thread::UnlockMutex();
}

// R_ProcessEvents also checks setTimeLimit's limits and raises their error (R has printed
// it), or acts on a key pressed in one of R's windows: the plain guard stops that jump,
// so that the pass always ends, releasing the held interrupt, and keeps it for the hook
// that ran the pass (eventJump). The plain guard costs nothing at each console write, where
// the quiet one would evaluate R code in the middle of R's printing.
void RInstance::processREvents() {
    bool outermost = holdInterrupt(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    try {
        RGuard::call([] { R_ProcessEvents(); });
    } catch (const RError &) {
        eventJump = true;
    }
    if (outermost) releaseInterrupt();
}

// The reader's pass while R waits at its top-level prompt, where nothing runs that a time
// limit could end: its error is caught before R prints it, and dropped with any jump.
// R's own console reader checks no limit while it waits.
static void quietEventPass() {
    bool outermost = holdInterrupt(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    try {
        RGuard::callQuietly([] {
            R_ProcessEvents();
            return R_NilValue;
        });
    } catch (const RError &) {
    }
    if (outermost) releaseInterrupt();
}

static void waitForActivity() {
    std::this_thread::sleep_for(WaitUnit(5));
}
#else
// R_checkActivity acts on a pending interrupt by jumping to R's top level; from inside a
// console hook that would cross C++ frames. Passing this callback stops that: R acts on
// the interrupt at its own next check inside the evaluation.
static void ignoreInterrupt() {}

static void restorePipeHandlers();

// R_ProcessEvents without its last step, the check of setTimeLimit's limits, which would
// raise their error out of the program's own frames: R's console reader never checks them
// while it waits, so a limit trips inside evaluations only. R's reader runs these event
// hooks in its wait too.
// The handlers R runs may run R code, which can raise an error: the plain guard stops
// that jump short of the program's frames and keeps it for the hook (eventJump).
void RInstance::processREvents() {
    restorePipeHandlers();
    try {
        RGuard::call([] {
            if (ptr_R_ProcessEvents) ptr_R_ProcessEvents();
            R_PolledEvents();
            fd_set *ready = R_checkActivityEx(0, 1, ignoreInterrupt);
            if (ready) R_runHandlers(R_InputHandlers, ready);
        });
    } catch (const RError &) {
        eventJump = true;
    }
}

static void quietEventPass() {
    RInstance::processREvents();
}

// The longest wait in microseconds: should a wake-up byte ever be lost, a queued command
// still runs within a second. Waking once a second keeps an idle R near 0.1 % of a core.
static constexpr int longestWait = 1000000;

// Blocks until one of R's input handlers (the wake-up pipe, the help server, ...) is ready
// or R's polling interval passes, then serves them, as R's own console reader does.
// Without a wake-up pipe it polls the queue every 5 ms. A jump out of a handler is kept
// for the reader, as in the event pass.
static void waitForActivity() {
    int timeout = wakePipe[0] < 0 ? 5000 : (R_wait_usec > 0 ? std::min(R_wait_usec, longestWait) : longestWait);
    try {
        RGuard::call([timeout] {
            fd_set *ready = R_checkActivityEx(timeout, 1, ignoreInterrupt);
            R_runHandlers(R_InputHandlers, ready);  // with nothing ready: R's polled events
        });
    } catch (const RError &) {
        eventJump = true;
    }
}
#endif

/* ---- Descriptors 1 and 2: output of child processes and of C code ---- */

static void bufferText(std::string text, int type, InterruptMark *waitFirst = nullptr);
static void waitWhileFull(InterruptMark *mark);

#ifdef _WIN32
static void captureDescriptors() {}  // R for Windows keeps its console as it is
static void moveDescriptorOutput() {}
static void catchUpDescriptorOutput(InterruptMark &, bool) {}
static void writeInChild(const char *, size_t, int) {}
static void sendOutputAtExit() {}
#else
// The read end of the pipe that stands at descriptor 1 or 2, and the start of a UTF-8
// sequence that the reader thread's last read cut off, held until its rest arrives.
struct CapturedPipe {
    int fd;
    int type;  // 0 out, 1 err
    std::string held;
    InputHandler *handler;  // among R's input handlers, or null (R's thread only)
    bool parked;            // off R's list until the output buffer has room (R's thread only)
};

// Held from each read of a pipe to the append of its text: whichever thread drains,
// bytes enter the output buffer in the order they left the pipes. Taken before
// Thread::mutex, never while holding it, and never held while waiting.
static std::mutex &pipeLock = *new std::mutex();
static CapturedPipe *capturedPipes = nullptr;  // descriptors 1 and 2; null without capture
static char pipeChunk[1 << 16];                // under pipeLock
static constexpr int pipeActivity = 8;         // R's activity number for the pipes' handlers

// The number of bytes at the end of `text` that begin a UTF-8 sequence without ending it.
static size_t cutSequenceLength(const std::string &text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); back++) {
        unsigned char byte = text[text.size() - back];
        if ((byte & 0xC0) == 0x80) continue;
        size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 && byte <= 0xEF ? 3 : byte >= 0xC2 && byte <= 0xDF ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Under pipeLock. Buffers and logs `text`, but for a cut sequence at its end, which the
// pipe holds back unless `whole`.
static void bufferPipeText(CapturedPipe &pipe, std::string text, bool whole) {
    size_t cut = whole ? 0 : cutSequenceLength(text);
    pipe.held.assign(text, text.size() - cut, cut);
    text.resize(text.size() - cut);
    if (text.empty()) return;
    Quolm::log(text.substr(0, text.find('\0')), 3);
    bufferText(std::move(text), pipe.type);
}

// Under pipeLock. A cut sequence held back goes as it is: what follows it now is R's
// text, not its rest.
static void releaseHeld(CapturedPipe &pipe) {
    if (!pipe.held.empty()) bufferPipeText(pipe, std::move(pipe.held), true);
}

// Any thread: true when the output buffer has room.
static bool bufferHasRoom() {
    Thread::LockMutex();
    bool room = bufferBytes < bufferLimit;
    Thread::UnlockMutex();
    return room;
}

enum class Drained { emptied, full, closed };

// Under pipeLock. Moves what the pipe holds now into the output buffer, without waiting,
// at most a megabyte (a child that writes without end cannot keep the caller here) and
// only while the buffer has room (a chunk past the bound at most): a child that writes
// faster than the clients read waits on its full pipe, as on a slow terminal. A cut
// sequence at the end is held back unless `whole`. Says whether the pipe was left
// emptied (or read a megabyte of), unread for want of room, or closed: every write end
// of it is.
static Drained drainPipe(CapturedPipe &pipe, bool whole) {
    Drained end = Drained::emptied;
    for (int reads = 0; reads < 16; reads++) {
        if (!bufferHasRoom()) {
            end = Drained::full;
            break;
        }
        ssize_t length = read(pipe.fd, pipeChunk, sizeof pipeChunk);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) {
            if (length == 0 || errno != EAGAIN) end = Drained::closed;
            break;
        }
        bufferPipeText(pipe, pipe.held + std::string(pipeChunk, length), false);
        if (static_cast<size_t>(length) < sizeof pipeChunk) break;  // the pipe was emptied
    }
    if (whole) releaseHeld(pipe);
    return end;
}

// Waits while the output buffer is full; with a `mark`, an interrupt after it ends the
// wait (see waitWhileFull).
static void waitForRoom(InterruptMark *mark) {
    Thread::LockMutex();
    waitWhileFull(mark);
    Thread::UnlockMutex();
}

// The reader thread: drains the pipes as soon as they hold something and the buffer has
// room, whatever R does meanwhile. No interrupt ends its wait for room: meanwhile a child
// that writes on waits on its full pipe.
static void readPipes() {
    pollfd ends[2] = {{capturedPipes[0].fd, POLLIN, 0}, {capturedPipes[1].fd, POLLIN, 0}};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        if (poll(ends, 2, -1) < 0 && errno != EINTR) return;
        waitForRoom(nullptr);
        std::lock_guard<std::mutex> hold(pipeLock);
        for (int i = 0; i < 2; i++) {
            if (ends[i].fd >= 0 && drainPipe(capturedPipes[i], false) == Drained::closed) ends[i].fd = -1;  // poll skips it
        }
    }
}

// True when the C library held standard output or error text that it has now written
// to the pipes; without a way to tell, always true. Outside pipeLock: a full pipe waits
// for the reader thread.
static bool flushStandardStreams() {
#ifdef __GLIBC__
    if (__fpending(stdout) == 0 && __fpending(stderr) == 0) return false;
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    return true;
}

// R's thread: moves what descriptors 1 and 2 hold into the output buffer, after the C
// library's buffered standard output, as far as the buffer has room, so that it comes
// before what R reports next. A cut sequence goes too.
static void moveDescriptorOutput() {
    if (!capturedPipes) return;
    flushStandardStreams();
    std::lock_guard<std::mutex> hold(pipeLock);
    for (int i = 0; i < 2; i++) drainPipe(capturedPipes[i], true);
}

// R's thread: a pipe's handler is off R's list while the buffer was full.
static bool pipesParked() {
    return capturedPipes[0].parked || capturedPipes[1].parked;
}

// R's thread, at each console write: what descriptors 1 and 2 hold goes into the buffer
// before the write's text, and waits for room as the write does (sharing its `mark`).
// After an event pass (`passed`), whose select watches the pipes (drainInEventPass),
// that costs no system call while the C library holds no text and no pipe is parked: R
// writes often, the pipes rarely hold anything. What the reader thread took before is in
// the buffer once pipeLock is free, since that thread holds the lock from its read to its
// append.
static void catchUpDescriptorOutput(InterruptMark &mark, bool passed) {
    if (!capturedPipes) return;
    bool flushed = flushStandardStreams();
    bool drain = flushed || !passed || pipesParked();
    if (drain) waitForRoom(&mark);
    std::lock_guard<std::mutex> hold(pipeLock);
    for (int i = 0; i < 2; i++) {
        if (drain) drainPipe(capturedPipes[i], true);
        else releaseHeld(capturedPipes[i]);
    }
}

static void drainInEventPass(void *data);

// R's thread: the pipe's handler goes (back) on R's list.
static void addPipeHandler(CapturedPipe &pipe) {
    pipe.handler = addHandler(pipe.fd, drainInEventPass, pipeActivity, &pipe);
    pipe.parked = false;
}

// R's input handler for a pipe: R runs it on its thread when a select of R's, the event
// pass's among them, finds the pipe readable. A pipe that stays readable would keep R's
// selects from waiting: one whose write ends are all closed leaves R's list for good,
// one that the full buffer leaves unread until there is room (restorePipeHandlers).
static void drainInEventPass(void *data) {
    if (forkedChild) return;  // the pipes are the parent's
    auto &pipe = *static_cast<CapturedPipe *>(data);
    Drained end;
    {
        std::lock_guard<std::mutex> hold(pipeLock);
        end = drainPipe(pipe, false);
    }
    if (end == Drained::emptied) return;
    removeInputHandler(&R_InputHandlers, pipe.handler);
    pipe.handler = nullptr;
    pipe.parked = end == Drained::full;
}

// R's thread, at each of the program's event passes: parked handlers go back on R's list
// once the buffer has room. Meanwhile the reader thread drains the pipes.
static void restorePipeHandlers() {
    if (!capturedPipes || !pipesParked() || !bufferHasRoom()) return;
    for (int i = 0; i < 2; i++) {
        if (capturedPipes[i].parked) addPipeHandler(capturedPipes[i]);
    }
}

// Adds the pipes' read ends to R's input handlers, so that the select of every event pass
// watches them too.
static void addPipeInputHandlers() {
    for (int i = 0; i < 2; i++) {
        CapturedPipe &pipe = capturedPipes[i];
        pipe.handler = addOwnHandler(pipe.fd, -1, drainInEventPass, pipeActivity, &pipe);
    }
}

// A pipe whose read end is left non-blocking; false with nothing open on failure. Both
// ends are close-on-exec from the call that makes them (a process that another thread
// starts meanwhile inherits neither); the copies at descriptors 1 and 2 are inherited.
static bool openPipe(int ends[2]) {
#ifdef __APPLE__
    if (pipe(ends) != 0) return false;
    for (int i = 0; i < 2; i++) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
#else
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
#endif
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    return true;
}

#ifdef QUOLM_SANITIZED
// Sanitizer reports go where the program's own errors go, not through a pipe to the clients.
static void keepSanitizerReports() {
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(fileno(Quolm::err))));
}
#else
static void keepSanitizerReports() {}
#endif

// Before R runs any code (but after R's start-up checks, whose fatal messages must still
// reach the terminal): descriptors 1 and 2 become pipes that a thread of their own reads, so
// what child processes and C code write there reaches the clients as output ("out" and
// "err"). The program's log and reports keep the original streams (Quolm::out, Quolm::err).
// Without pipes, the descriptors are left as they are.
static void captureDescriptors() {
    int out[2], err[2];
    if (!openPipe(out)) return;
    if (!openPipe(err)) {
        close(out[0]);
        close(out[1]);
        return;
    }
    keepSanitizerReports();
    dup2(out[1], STDOUT_FILENO);  // the duplicates are inherited by children, unlike the originals
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[1]);
    capturedPipes = new CapturedPipe[2]{{out[0], 0, "", nullptr, false}, {err[0], 1, "", nullptr, false}};
    addPipeInputHandlers();
    Thread::Start<readPipes>();
}

// True when everything written so far has been handed to the senders.
static bool outputSent() {
    Thread::LockMutex();
    bool sent = RInstance::bufferOutput.empty() && !outputSending;
    Thread::UnlockMutex();
    return sent;
}

// A child that R forked (mclapply's workers) has no thread to send its output, and the
// pipes are its parent's to read: it writes its console text to descriptors 1 and 2,
// which its parent reads.
static void writeInChild(const char *text, size_t length, int type) {
    int fd = type == 1 ? STDERR_FILENO : STDOUT_FILENO;
    for (ssize_t written; length > 0; text += written, length -= written) {
        written = write(fd, text, length);
        if (written < 0 && errno == EINTR) written = 0;
        else if (written < 0) break;
    }
}

// At the process's exit (R's quit, on R's thread): the output still in the descriptors
// and the buffer goes to the clients while it can, waiting a second at most.
static void sendOutputAtExit() {
    if (forkedChild) return;
    moveDescriptorOutput();
    for (int waited = 0; waited < 1000 && !outputSent(); waited++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
#endif

/* ---- Console output ---- */

// `cut` in `text`, moved back off UTF-8 continuation bytes (at most three, the most a
// character has) but not below `floor`, so that cutting there splits no character: R and
// the clients would misread the halves.
static size_t characterStart(const std::string &text, size_t cut, size_t floor) {
    for (int back = 0; back < 3 && cut < text.size() && cut > floor; back++) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
        cut--;
    }
    return cut;
}

// Holding the global mutex: true once an interrupt arrived after `mark`, which is taken
// now if it is not yet.
static bool interruptSince(InterruptMark &mark) {
    if (!mark.taken) mark = InterruptMark{true, interruptsReceived, interruptFlag()};
    return interruptsReceived != mark.received || (!mark.pending && interruptFlag());
}

// Holding the global mutex: the room R's own writes (`mark`) have. While R has an
// interrupt to act on they get a second bufferLimit, so that R reaches its next interrupt
// check without waiting for a slow client; one that R holds back (suspendInterrupts)
// still lets only that much more through.
static size_t roomFor(const InterruptMark *mark) {
    return mark && interruptFlag() ? 2 * bufferLimit : bufferLimit;
}

// Holding the global mutex: waits while the output buffer is full, as a program writing
// to a slow terminal does; the mutex is released while waiting. With a `mark`, an
// interrupt that arrives after it ends the wait: R must get to act on it.
static void waitWhileFull(InterruptMark *mark) {
    while (bufferBytes >= roomFor(mark) && !(mark && interruptSince(*mark))) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 50 * 1000 * 1000;  // a signal raises R's flag without waking this
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        pthread_cond_timedwait(&roomOrInterrupt, &Thread::mutex, &until);
    }
}

// Any thread. Appends to the buffer, merging with a last record of the same type; R's own
// writes (`waitFirst`) wait for room first, in the same hold of the mutex. Text from the
// descriptors comes only as far as there is room (see drainPipe).
static void bufferText(std::string text, int type, InterruptMark *waitFirst) {
    Thread::LockMutex();
    if (waitFirst) waitWhileFull(waitFirst);
    bufferBytes += text.size();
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

// Main thread. Buffers and logs R's console text, after what the descriptors hold, which
// an event pass has just drained as far as it could (`passed`). One wait for room, which
// the first interrupt to arrive during it ends.
static void writeOutput(const char *text, size_t length, int type, bool passed = true) {
    InterruptMark mark;
    catchUpDescriptorOutput(mark, passed);
    if (type == 1) RInstance::cmdHasError = true;
    bufferText(std::string(text, length), type, &mark);
    if (Quolm::verbose >= 3) Quolm::log(std::string(text, strnlen(text, length)), 3);
}

// R's writer hook. A jump that its event pass stopped goes on from here, before the
// text is written, as had R's own interrupt check raised it.
void RInstance::myWriteConsoleEx(const char *text, int length, int type) {
    if (forkedChild) return writeInChild(text, length, type);
    followLocale();
    processREvents();
    if (eventJump) continueEventJump();
    writeOutput(text, length, type);
}

// The reader's event pass: the plain one inside an evaluation's own console read
// (`interruptible`), where a jump it stops ends that evaluation; else the quiet one.
static void readerEventPass(bool interruptible) {
    if (interruptible) RInstance::processREvents();
    else quietEventPass();
}

// The reader's own writes (the prompt, the echo of a line), with the reader's event pass.
// A jump that the pass stopped is left to the reader.
static void writeFromReader(const char *text, size_t length, int type, bool interruptible) {
    followLocale();
    readerEventPass(interruptible);
    writeOutput(text, length, type);
}

// R's busy state as R reported it last: 0 before every read of its loop, 1 when an
// evaluation starts. Main thread only.
static int busyState = 0;
// R reported 0 and has not shown a prompt since: R reports 0 after each evaluation and
// before each read of its loop, also between the lines of one value, where the clients
// still see the value running. The false goes out at the prompt, once.
static bool busyHeld = false;
static bool busyShown = false;  // what the clients were told last

// A forked child's busy reports go nowhere.
void RInstance::myBusy(int which) {
    if (forkedChild) return;
    busyState = which;
    if (which != 1) {
        busyHeld = true;
        return;
    }
    bool held = std::exchange(busyHeld, false);
    if (held && busyShown) return;
    busyShown = true;
    Network::sendBusy(true);
}

// At a prompt: the "busy" false held back goes out now.
static void releaseBusy() {
    if (!std::exchange(busyHeld, false)) return;
    busyShown = false;
    Network::sendBusy(false);
}

// Console-output thread. Sleeps while the buffer is empty; then true when a batch should
// leave: no write since the last pass, or more than 2000 bytes buffered.
static bool batchDue() {
    Thread::LockMutex();
    while (RInstance::bufferOutput.empty()) pthread_cond_wait(&outputWritten, &Thread::mutex);
    bool due = true;
    if (RInstance::bufferRecent) {
        RInstance::bufferRecent = false;
        due = bufferBytes > 2000;
    }
    Thread::UnlockMutex();
    return due;
}

// Text of one "output" message at the most, about: a send that has not gone whole within
// its time gives the client up, and a client that reads steadily must not be given up
// because R printed much while the last message went out.
static constexpr size_t batchBytes = 1 << 20;

// End of the piece of `text` that starts at `from`: at most `batchBytes` on, not inside
// a character.
static size_t pieceEnd(const std::string &text, size_t from) {
    return characterStart(text, std::min(text.size(), from + batchBytes), from + 1);
}

// Replaces a first record longer than `batchBytes` with its pieces, in one pass.
static void splitFirstRecord(std::vector<ROutput> &buffer) {
    if (buffer.front().text.size() <= batchBytes) return;
    ROutput record = std::move(buffer.front());
    std::vector<ROutput> pieces;
    for (size_t at = 0, end; at < record.text.size(); at = end) {
        end = pieceEnd(record.text, at);
        pieces.push_back(ROutput{record.text.substr(at, end - at), record.type});
    }
    buffer.erase(buffer.begin());
    buffer.insert(buffer.begin(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
}

// Holding the global mutex: moves the records of the next message from the front of the
// (non-empty) buffer into the empty `batch`. True when records remain for another.
static bool takeBatch(std::vector<ROutput> &batch) {
    auto &buffer = RInstance::bufferOutput;
    splitFirstRecord(buffer);
    size_t taken = 1, total = buffer.front().text.size();
    while (taken < buffer.size() && total + buffer[taken].text.size() <= batchBytes) total += buffer[taken++].text.size();
    bufferBytes -= total;
    pthread_cond_broadcast(&roomOrInterrupt);
    if (taken == buffer.size()) {
        batch.swap(buffer);
        return false;
    }
    batch.assign(std::make_move_iterator(buffer.begin()), std::make_move_iterator(buffer.begin() + taken));
    buffer.erase(buffer.begin(), buffer.begin() + taken);
    return true;
}

void RInstance::consoleBuffer() {
    std::vector<ROutput> batch;
    bool more = false;  // the last batch left records behind: they go at once
    for (;;) {
        if (!more) {
            std::this_thread::sleep_for(WaitUnit(10));
            if (!batchDue()) continue;
        }
        Thread::LockMutex();
        more = takeBatch(batch);
        outputSending = true;
        Thread::UnlockMutex();
        Network::sendOutput(batch);
        batch.clear();
        Thread::LockMutex();
        outputSending = false;
        Thread::UnlockMutex();
    }
}

/* ---- Pager ---- */

#ifndef _WIN32
// One file as R's own pager shows it: the header and an empty line (when there is a
// header), the contents and a line end; `remove` deletes the file once read.
static std::string showFile(const char *file, const char *header, bool remove) {
    std::string text = header && *header ? std::string(header) + "\n\n" : "";
    const char *path = R_ExpandFileName(file);
    FILE *in = std::fopen(path, "rb");
    if (!in) return text + fmt::sprintf("Cannot open file '%s': %s\n\n", file, std::strerror(errno));
    char chunk[8192];
    for (size_t length; (length = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, length);
    std::fclose(in);
    if (remove) unlink(path);
    return text + "\n";
}

// R's show-files hook (file.show, page, text help): the files reach the clients as
// output, in order with the rest, instead of through a pager program. Calls nothing in R
// that can jump.
static int showFiles(int count, const char **files, const char **headers, const char *, Rboolean remove,
                     const char *) {
    std::string text;
    for (int i = 0; i < count; i++) text += showFile(files[i], headers[i], remove);
    if (forkedChild) writeInChild(text.data(), text.size(), 0);
    else writeOutput(text.data(), text.size(), 0, false);  // no event pass ran before this write
    return 0;
}
#endif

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

// The call base::try(<expr>, TRUE): an error of the expression comes back as try's value,
// silently. Runs inside the guard.
static SEXP silentTry(SEXP expr) {
    SEXP function = Rf_protect(Rf_lang3(R_DoubleColonSymbol, R_BaseSymbol, Rf_install("try")));
    SEXP silent = Rf_protect(Rf_ScalarLogical(TRUE));
    SEXP call = Rf_lang3(function, expr, silent);
    Rf_unprotect(2);
    return call;
}

// Parses the text alone and, when it is exactly one expression, builds the call that
// evaluates it: base::suppressWarnings(base::try(<expr>, TRUE)). Built from the parsed
// expression, the text keeps its meaning whatever it holds (`=`, comments, a final
// ';'). Returns the call protected once (the caller unprotects it), or nullptr with
// nothing protected. R's tokenizer rejects some texts ('\q', a stray byte) with an R
// error rather than a parse status: that is caught quietly too. `stopped` tells a parse
// that R stopped by a jump (an interrupt it acted on in the quiet guard's own R code)
// from a text that is not one expression.
static SEXP parseExpression(const std::string &text, bool &stopped) {
    const char *source = text.c_str();
    try {
        SEXP call = RGuard::callQuietly([source]() -> SEXP {
            SEXP vector = Rf_protect(Rf_mkString(source));
            ParseStatus status;
            SEXP parsed = Rf_protect(R_ParseVector(vector, -1, &status, R_NilValue));
            bool accepted = status == PARSE_OK && TYPEOF(parsed) == EXPRSXP && XLENGTH(parsed) == 1;
            SEXP made = accepted ? withoutWarnings(Rf_protect(silentTry(VECTOR_ELT(parsed, 0)))) : R_NilValue;
            Rf_unprotect(accepted ? 3 : 2);
            return made;
        });
        return call == R_NilValue ? nullptr : Rf_protect(call);
    } catch (const RError &error) {
        stopped = !error.raised();
        return nullptr;
    }
}

// Evaluates the parsed call in the global environment. Returns the value, protected
// once (the caller unprotects it). Throws RError::jump() when the evaluation did not
// complete: run it within RGuard::catchConditions to learn why.
static SEXP evaluateParsed(SEXP call) {
    return RGuard::call([call] { return Rf_protect(Rf_eval(call, R_GlobalEnv)); });
}

// What a request that R stopped is answered with: the error or the interrupt that ended
// it; for a jump that carried neither, an interrupt when one arrived meanwhile, else an
// evaluation R abandoned ("abort").
static std::string failureText(const RGuard::Outcome &outcome, bool interrupted) {
    if (!outcome.completed) return interrupted ? "Error: interrupted\n" : "Error: evaluation abandoned\n";
    SEXP condition = outcome.condition;
    bool interrupt = RGuard::call([condition] { return Rf_inherits(condition, "interrupt") != FALSE; });
    return interrupt ? "Error: interrupted\n" : "Error: " + RGuard::conditionMessage(condition) + "\n";
}

// Runs `code` within R's handlers for errors and interrupts (see RGuard::catchConditions);
// empty when it ran to its end, else the failure as a request is answered with it.
template <typename Code>
static std::string failureOf(Code &&code, unsigned interrupts) {
    try {
        RGuard::Outcome outcome = RGuard::catchConditions(code);
        if (outcome.completed && outcome.condition == R_NilValue) return std::string();
        std::string text;
        try {
            text = failureText(outcome, interruptsReceived != interrupts);
        } catch (const RError &) {
            text = "Error: evaluation abandoned\n";
        }
        if (outcome.condition != R_NilValue) Rf_unprotect(1);
        return text;
    } catch (const RError &error) {
        return "Error: " + error.message() + "\n";  // the quiet guard's
    }
}

// True while R code runs for a client's request. Main thread.
static bool consoleClosed = false;

// For its lifetime R's console is closed to R code, as in R's non-interactive use, so
// that what runs for a client neither waits for the user nor takes the user's next line:
// readline() and askYesNo() answer their defaults at once, menu() fails, and scan() and
// the browser, which still read, get end of input from the reader.
class ClosedConsole {
public:
    ClosedConsole() : interactive(R_Interactive), closed(consoleClosed) {
        R_Interactive = FALSE;
        consoleClosed = true;
    }
    ~ClosedConsole() {
        consoleClosed = closed;
        R_Interactive = interactive;
    }
    ClosedConsole(const ClosedConsole &) = delete;
    ClosedConsole &operator=(const ClosedConsole &) = delete;

private:
    Rboolean interactive;
    bool closed;
};

void RInstance::executeExpr(const std::string &statement) {
    bool stopped = false;
    SEXP parsed = parseExpression(statement, stopped);
    if (!parsed) return;
    failureOf([parsed] { evaluateParsed(parsed); Rf_unprotect(1); }, interruptsReceived);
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

// Evaluates the parsed call and describes its value into `result`. What R raises on the
// way, in the evaluation or in the description, ends it; R's handlers tell what it was.
static void describeEvaluated(SEXP parsed, bool excerpt, picojson::value &result) {
    SEXP value = evaluateParsed(parsed);
    try {
        result = describe(value, excerpt);
    } catch (...) {
        Rf_unprotect(1);
        throw;
    }
    Rf_unprotect(1);
}

// The description of the value, or of the failure that ended the evaluation or the
// description.
static picojson::value answer(SEXP parsed, bool excerpt, unsigned interrupts) {
    picojson::value result;
    std::string failure = failureOf([&] { describeEvaluated(parsed, excerpt, result); }, interrupts);
    return failure.empty() ? result : describeText(failure, excerpt);
}

void RInstance::executeNetworkExpr(const std::string &id, const std::string &expr, bool excerpt) {
    unsigned interrupts = interruptsReceived;
    picojson::value result;
    {
        ClosedConsole closed;
        bool stopped = false;
        SEXP parsed = parseExpression(expr, stopped);
        if (!parsed && !stopped) return;  // not one expression: no reply
        if (parsed) {
            result = answer(parsed, excerpt, interrupts);
            Rf_unprotect(1);
        } else {
            result = describeText(failureText(RGuard::Outcome{false, R_NilValue}, interruptsReceived != interrupts), excerpt);
        }
    }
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

// A forked child sends nothing: the network is its parent's.
extern "C" SEXP QuolmBrowserCall(SEXP url) {
    if (forkedChild) return R_NilValue;
    if (!isStringWithElement(url)) Rf_error("the URL must be a character vector");
    SEXP first = STRING_ELT(url, 0);
    if (first == R_NaString) return R_NilValue;
    sendURL(Rf_translateChar(first));
    return R_NilValue;
}

extern "C" SEXP QuolmViewCall(SEXP expr, SEXP value) {
    if (forkedChild) return R_NilValue;
    if (!isStringWithElement(expr)) Rf_error("the expression must be a character vector");
    SEXP first = STRING_ELT(expr, 0);
    if (first == R_NaString) return R_NilValue;
    sendInspect(Rf_translateChar(first), isComplexValue(value));
    return R_NilValue;
}

/* ---- Console input ---- */

// True when R's lexer certainly reads a token in [from, to): it never skips a printable
// ASCII character, whatever the locale, while every kind of blank it skips is a control
// byte, a space or outside ASCII. ('#' opens a comment, which R takes as unfinished when
// its text ends inside it.)
static bool holdsToken(const char *from, const char *to) {
    return std::find_if(from, to, [](char c) { return c > ' ' && c < 0x7f; }) != to;
}

// R parses what it was handed up to each line end or semicolon; a parse that meets the end
// of the text with no token since the last complete statement reads as the end of R's
// input. So a value gets the line end that R's console would add when its text after its
// last line end or semicolon holds no certain token (or it is empty); R reads it as a
// blank line. The text ends at the first NUL.
static std::string handedText(const std::string &value) {
    std::string text = value.substr(0, value.find('\0'));
    size_t last = text.find_last_of("\n;");
    size_t start = last == std::string::npos ? 0 : last + 1;
    if (text.empty() || (start < text.size() && !holdsToken(text.data() + start, text.data() + text.size()))) {
        text += '\n';
    }
    return text;
}

// Length of the next piece of `text` from `at` that fits in `room` bytes: its first line
// with the line end, else up to the last UTF-8 character boundary (R misreads a split
// character) and, when no certain token would follow the piece's last semicolon, up to
// that semicolon (see handedText). Looks at `room` bytes at most.
static size_t pieceLength(const std::string &text, size_t at, size_t room) {
    const char *start = text.data() + at;
    size_t left = text.size() - at;
    auto lineEnd = static_cast<const char *>(std::memchr(start, '\n', std::min(left, room)));
    if (lineEnd) return lineEnd - start + 1;
    if (left <= room) return left;
    const char *cut = text.data() + characterStart(text, at + room, at + 1);
    auto semicolon = std::find(std::make_reverse_iterator(cut), std::make_reverse_iterator(start), ';');
    if (semicolon.base() == start || holdsToken(semicolon.base(), cut)) return cut - start;
    return semicolon.base() - start;
}

// Set by R's console reset (an error or interrupt reached R's default handling); main
// thread only. Consulted and cleared when the next piece is handed over.
static bool consoleReset = false;
// The piece handed over last ended inside a line: its further pieces belong to it.
static bool insideLine = false;
// How much of RInstance::cmdRemainder R has been handed. Under Thread::mutex.
static size_t remainderAt = 0;

// Holding the global mutex: no more of the value is handed over.
static void dropRemainder() {
    RInstance::cmdRemainder = std::string();
    remainderAt = 0;
}

// Holding the global mutex: after an error R has dropped what its buffer held, so the
// rest of a line handed over in pieces must go too; the following lines still run.
static void dropRestOfLine() {
    if (consoleReset && insideLine) {
        size_t lineEnd = RInstance::cmdRemainder.find('\n', remainderAt);
        remainderAt = lineEnd == std::string::npos ? RInstance::cmdRemainder.size() : lineEnd + 1;
    }
    consoleReset = false;
}

// Holding the global mutex: copies the next piece of the value into R's buffer, which
// holds `size` bytes, and returns its length (0 when nothing remains).
static size_t copyPiece(unsigned char *buffer, int size) {
    size_t room = size > 1 ? size - 1 : 0;
    dropRestOfLine();
    const std::string &rest = RInstance::cmdRemainder;
    size_t length = room && remainderAt < rest.size() ? pieceLength(rest, remainderAt, room) : 0;
    if (length > 0) insideLine = rest[remainderAt + length - 1] != '\n';
    std::memcpy(buffer, rest.data() + remainderAt, length);
    remainderAt += length;
    if (remainderAt >= rest.size()) dropRemainder();
    return length;
}

// Ends the piece of `length` bytes in R's buffer. R's reader steps one byte past the NUL
// of a piece that ends without a line end, so a second NUL follows when it fits.
static void endPiece(unsigned char *buffer, size_t length, int size) {
    buffer[length] = '\0';
    if (length + 1 < static_cast<size_t>(size)) buffer[length + 1] = '\0';
}

// Hands the next piece of the value to R; false (and an empty buffer) when nothing remains.
static bool handOverPiece(unsigned char *buffer, int size) {
    Thread::LockMutex();
    size_t length = copyPiece(buffer, size);
    Thread::UnlockMutex();
    endPiece(buffer, length, size);
    return length > 0;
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
// what R, the echo and every report see from here on. Runs while the line is taken (see
// takeLine): an interrupt meanwhile drops it unconverted.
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
        quietEventPass();
        std::this_thread::sleep_for(WaitUnit(1));
    }
    RInstance::initialized = true;
    Network::sendInitialized();
    setMemoryLimit();
    RInstance::executeExpr("suppressMessages(tools::startDynamicHelp())");
}

// What the clients learn at each prompt, in this order.
static void reportPrompt(const char *prompt, bool interruptible) {
    moveDescriptorOutput();
    releaseBusy();
    followLocale();
    Network::setWD();
    reportExecuted();
    if (!RInstance::initialized) finishStartUp();
    RInstance::listEnv("R_GlobalEnv");
    writeFromReader(prompt, std::strlen(prompt), 2, interruptible);
    Network::setPrompt(prompt);
}

// True while R waits at its top-level prompt, where an interrupt has nothing to stop:
// R announced a read of its loop (busy 0) and prompts with its "prompt" option, not the
// continuation or the browser's prompt nor a question asked from inside an evaluation.
static bool atTopLevelPrompt(const char *prompt) {
    if (busyState != 0) return false;
    try {
        return RGuard::call([prompt] {
            SEXP option = Rf_GetOption1(Rf_install("prompt"));
            return TYPEOF(option) == STRSXP && XLENGTH(option) > 0 &&
                   std::strcmp(CHAR(STRING_ELT(option, 0)), prompt) == 0;
        });
    } catch (const RError &) {
        return false;
    }
}

// Holding the global mutex. A pending interrupt has nothing to stop when R waits at its
// top-level prompt and must not strike what runs next: it is dropped. Anywhere else
// (`interruptible`) it is due: the reader raises it, as R's own console reader does,
// before it serves anything more.
static bool interruptDue(bool interruptible) {
    if (!interruptFlag()) return false;
    if (!interruptible) setInterruptFlag(0);
    return interruptible;
}

enum class Head { other, input, interrupt };

// What the wait finds first: an interrupt to raise, an input line, or anything else.
static Head lookAtHead(bool interruptible) {
    Thread::LockMutex();
    auto &queue = RInstance::waitingCommands;
    Head head = Head::other;
    if (interruptDue(interruptible)) head = Head::interrupt;
    else if (!queue.empty() && queue.front().type == "input") head = Head::input;
    Thread::UnlockMutex();
    return head;
}

// Takes the input line at the head and hands R the first piece of what R will see of it
// (`handed`, the whole text). Making that text takes time in the value's length, so it is
// made between two short holds of the global mutex; an interrupt meanwhile drops the
// value with the queued ones. An interrupt thus finds the value queued or handed over,
// never half taken. False when an interrupt removed it or one is due.
static bool takeLine(RNetCommand &line, std::string &handed, unsigned char *buffer, int size, bool interruptible) {
    Thread::LockMutex();
    auto &queue = RInstance::waitingCommands;
    bool taken = !interruptDue(interruptible) && !queue.empty() && queue.front().type == "input";
    unsigned drops = inputDrops;
    if (taken) {
        line = std::move(queue.front());
        queue.erase(queue.begin());
    }
    Thread::UnlockMutex();
    if (!taken) return false;
    convertLine(line);
    handed = handedText(line.arg);
    std::string value = handed;
    size_t length = 0;
    Thread::LockMutex();
    taken = inputDrops == drops;
    if (taken) {
        RInstance::cmdRemainder.swap(value);
        remainderAt = 0;
        insideLine = false;
        length = copyPiece(buffer, size);
    }
    Thread::UnlockMutex();
    endPiece(buffer, length, size);
    return taken;
}

// Takes the head command unless it is an input line (the wait takes that). False when
// there is nothing to do: the queue is empty and no interrupt is due.
static bool takeRequest(RNetCommand &command, bool interruptible) {
    Thread::LockMutex();
    auto &queue = RInstance::waitingCommands;
    bool due = interruptDue(interruptible);
    bool any = !queue.empty();
    if (any && !due && queue.front().type != "input") {
        command = std::move(queue.front());
        queue.erase(queue.begin());
    }
    Thread::UnlockMutex();
    return any || due;
}

// Takes the request at the head of the queue and runs it; false when there is none.
static bool serveRequest(bool interruptible) {
    RNetCommand command;
    if (!takeRequest(command, interruptible)) return false;
    if (command.type == "env") RInstance::listEnv("R_GlobalEnv");
    else if (command.type == "expr") RInstance::executeNetworkExpr(command.arg, command.expr, false);
    else if (command.type == "excerpt") RInstance::executeNetworkExpr(command.arg, command.expr, true);
    return true;
}

// Serves requests while R waits, until an input line is taken and its first piece is in
// R's buffer (true), or an interrupt is due or an event pass stopped a jump (false).
static bool waitForLine(RNetCommand &line, std::string &handed, unsigned char *buffer, int size,
                        bool interruptible) {
    bool firstLook = true;
    for (;;) {
        Head head = lookAtHead(interruptible);
        if (head == Head::interrupt) return false;
        if (head == Head::input) {
            if (firstLook) readerEventPass(interruptible);
            if (eventJump) return false;
            if (takeLine(line, handed, buffer, size, interruptible)) return true;
        }
        firstLook = false;
        // No C++ object is alive here while R's handlers run.
        readerEventPass(interruptible);
        if (eventJump) return false;
        if (!serveRequest(interruptible)) waitForActivity();
        if (eventJump) return false;
    }
}

// Echo, report and log a value once, however many lines and pieces R reads it in;
// `handed` is the text R is given.
static void startLine(const RNetCommand &line, const std::string &handed, bool interruptible) {
    writeFromReader(handed.data(), handed.size(), 3, interruptible);
    Network::sendCommandExecuting(line.arg);
    Quolm::log("New input: " + handed, 3);
    RInstance::cmdIsExecuting = true;
    RInstance::cmdHasError = false;
    RInstance::cmdCurrent = line.arg;
    RInstance::cmdStart = std::chrono::steady_clock::now();
}

// Waits for the next value and hands its first piece to R; false when an interrupt is
// due instead.
static bool takeValue(unsigned char *buffer, int size, bool interruptible) {
    RNetCommand line;
    std::string handed;
    if (!waitForLine(line, handed, buffer, size, interruptible)) return false;
    startLine(line, handed, interruptible);
    return true;
}

// A forked child can never be given input: its reads meet the end of input at once, after
// the prompt, as R's do with its standard input closed. R leaves the browser, scan()
// returns what it has.
static int readInChild(const char *prompt, unsigned char *buffer) {
    writeInChild(prompt, std::strlen(prompt), 0);
    buffer[0] = '\0';
    return 0;
}

int RInstance::myReadConsole(const char *prompt, unsigned char *buffer, int size, int) {
    if (forkedChild) return readInChild(prompt, buffer);
    // A request reading the console (scan, the browser) gets end of input at once: no
    // line is taken, nothing is reported.
    if (consoleClosed) {
        buffer[0] = '\0';
        return 0;
    }
    // The lines of a value, and the pieces of a line longer than R's buffer, follow one
    // another with no prompt steps between them.
    if (handOverPiece(buffer, size)) return 1;
    bool interruptible = !atTopLevelPrompt(prompt);
    reportPrompt(prompt, interruptible);
    while (!eventJump && !takeValue(buffer, size, interruptible)) {
        if (eventJump) break;
        // R drops the unfinished statement or stops the evaluation and jumps to its
        // prompt; this frame holds nothing to unwind. Should R keep the interrupt for
        // later instead, this read does not raise it again.
        raiseInterrupt();
        interruptible = false;
    }
    // A time limit that expired in this read of an evaluation's ends that evaluation;
    // this frame holds nothing to unwind either.
    if (eventJump) continueEventJump();
    return 1;
}

void RInstance::myResetConsole() {
    if (forkedChild) return;
    consoleReset = true;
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
    Quolm::errorLine(message);
    std::string text = std::string(message) + "\n";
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
        Quolm::errorLine("R_HOME must be set in the environment or Registry");
        Quolm::endProcess(1);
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
    ptr_R_ResetConsole = RInstance::myResetConsole;
    ptr_R_ShowFiles = showFiles;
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

// The set-up code keeps its helper in a scope of its own: the global environment stays as
// R's start-up (a restored workspace) left it.
static void configureR(int helpPort) {
    RInstance::executeExpr("options(browser = function(url){.Call(\"QuolmBrowser\", url);}, help_type=\"html\")");
    RInstance::executeExpr(
        "attach(list(view = function(expr){.Call(\"QuolmView\", deparse(substitute(expr)), expr); "
        "invisible(NULL);}), name=\"namespace:utils\", warn.conflicts = FALSE)");
    RInstance::executeExpr(std::string("base::local({r <- getOption(\"repos\"); r[\"CRAN\"] <- \"") + repositoryURL +
                           "\"; options(repos=r, help.ports=" + std::to_string(helpPort) +
                           ", menu.graphics=FALSE, max.print=10000)})");
}

// Not inlined, so that the loop below holds nothing of its own across R's steps. A forked
// child back at R's top level (a bare mcfork) would read the end of its input for ever:
// it ends, as parallel's children do, without R's clean-up, whose temporary directory is
// its parent's.
[[gnu::noinline]] static void reportEndOfInput() {
    if (forkedChild) std::_Exit(0);
    Quolm::log("R read the end of its input; it goes on at its prompt", 1);
}

// R's read-eval-print loop, one step at a time, for good: R's own loop ends the process
// when a step reads the end of its input, which some client text can still cause; here
// R has consumed that text and the next step reads the console again. q() is the way out.
// R_ReplDLLinit sets R's top-level jump target inside its own frame, which has returned
// when an error or interrupt jumps there: the jump then returns from R_ReplDLLinit's
// frame as if from the step called at the same depth, with registers as they were at
// R_ReplDLLinit and R_ReplDLLinit's last value as the step's result (at worst a stray log
// line). Hence both are called from this one frame, and nothing is live here across the
// calls: no locals, no objects, and no inlining into a caller that has some.
[[gnu::noinline]] static void runReadEvalLoop() {
    R_ReplDLLinit();
    for (;;) {
        if (R_ReplDLLdo1() == -1) reportEndOfInput();
    }
}

// R's own check of the C stack depth stays as R sets it: R runs on the main thread,
// where that check is right, and it turns deep recursion into an ordinary R error.
void RInstance::init(int helpPort) {
    initialized = false;
    cmdIsExecuting = false;
    bufferRecent = false;
    Thread::Start<consoleBuffer>();
    startR();
    watchForks();
    captureDescriptors();
    std::atexit(sendOutputAtExit);
    Quolm::log("Finishing R setup...", 3);
    setup_Rmainloop();
    Quolm::log("Registering R functions...", 3);
    registerRoutines();
    Quolm::log("Configuring R...", 3);
    configureR(helpPort);
    installWakeUp();
    runReadEvalLoop();
}

void RInstance::myCallBack() {}
