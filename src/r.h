#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

// One queued client command.
struct RNetCommand {
    std::string type;  // "input", "env", "expr" or "excerpt"
    std::string arg;   // the input line, the environment name or the request id
    std::string expr;  // the expression text of "expr" and "excerpt"; empty otherwise
};

// One run of console text. Types: 0 output, 1 error or warning, 2 prompt, 3 input echo.
struct ROutput {
    std::string text;
    int type;
};

// The embedded R interpreter: its start-up, console hooks, command queue and output buffer.
// Everything that calls R runs on the main thread.
class RInstance {
public:
    // ---- Command queue: any thread, takes the global mutex ----
    static void cmdAddInput(const std::string &line);
    static void cmdAddListEnv(const std::string &env);
    static void cmdAddExpr(const std::string &id, const std::string &expr, bool excerpt);
    // Drops every queued input line and raises R's pending-interrupt flag, in one step
    // under the global mutex.
    static void cmdInterrupt();

    // Called after every change of the queue; the interpreter installs it to end its wait.
    // Atomic: client threads may already be queueing when it is installed.
    static std::atomic<void (*)()> wakeUp;

    // The text of the value that R is being handed piece by piece at its next reads (from
    // an offset kept beside it), while pieces remain; an interrupt drops it. Under
    // Thread::mutex.
    static std::string &cmdRemainder;

    static std::vector<RNetCommand> &waitingCommands;  // under Thread::mutex
    static std::atomic<bool> initialized;             // set at R's first prompt

    // ---- Start-up (main thread; does not return) ----
    static void init(int helpPort);
    static void myCallBack();

    // ---- Console hooks (main thread) ----
    static int myReadConsole(const char *prompt, unsigned char *buffer, int size, int history);
    static void myWriteConsoleEx(const char *text, int length, int type);
    static void myBusy(int which);
    // R's console reset, after an error or interrupt reached R's default handling.
    static void myResetConsole();
    static void processREvents();

    // ---- Console output thread ----
    static void consoleBuffer();

    // ---- Evaluation (main thread) ----
    static void executeExpr(const std::string &statement);
    static void executeNetworkExpr(const std::string &id, const std::string &expr, bool excerpt);
    static void listEnv(const std::string &env);

#ifdef _WIN32
    // ---- Windows console: pure parts, any thread ----
    // An input line in UTF-8, up to its first NUL, in the code page of the C runtime's
    // current locale; a unit that the code page holds only by a best fit or a default
    // character becomes R's escape \u{hex}.
    static std::string convertInput(const char *line);
    // R's memory limit in MiB for `totalPhys` bytes: whole MiB, at most 3584 when `capped`.
    static unsigned long long memoryLimit(unsigned long long totalPhys, bool capped);
#endif

    static std::vector<ROutput> &bufferOutput;  // under Thread::mutex
    static bool bufferRecent;                  // under Thread::mutex
    static bool cmdHasError;                   // main thread only
    static bool cmdIsExecuting;                // main thread only
    static std::string cmdCurrent;             // main thread only
    static std::chrono::steady_clock::time_point cmdStart;  // main thread only
};
