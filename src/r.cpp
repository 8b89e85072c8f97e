#include "r.h"

#include "network.h"
#include "quolm.h"
#include "thread.h"

#include <Rembedded.h>
#include <Rinternals.h>
#define R_INTERFACE_PTRS
#include <Rinterface.h>
#include <R_ext/GraphicsEngine.h>  // declares R_interrupts_pending

#include <algorithm>

extern "C" void run_Rmainloop(void);

std::vector<RNetCommand> RInstance::waitingCommands;
std::atomic<bool> RInstance::initialized{false};
std::atomic<void (*)()> RInstance::wakeUp{nullptr};
std::vector<ROutput> RInstance::bufferOutput;
bool RInstance::bufferRecent = false;
bool RInstance::cmdHasError = false;
bool RInstance::cmdIsExecuting = false;
std::string RInstance::cmdCurrent;
std::chrono::steady_clock::time_point RInstance::cmdStart;

/* ---- Command queue ---- */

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
    R_interrupts_pending = 1;
    Thread::UnlockMutex();
    if (auto wake = wakeUp.load()) wake();
}

/* ---- Start-up (minimal until the console hooks land) ---- */

void RInstance::init(int helpPort) {
    (void)helpPort;
    char name[] = "Vanto", interactive[] = "--interactive";
    char *argv[] = {name, interactive};
    Rf_initialize_R(2, argv);
    setup_Rmainloop();
    run_Rmainloop();
}

void RInstance::myCallBack() {}
int RInstance::myReadConsole(const char *, unsigned char *, int, int) { return 0; }
void RInstance::myWriteConsoleEx(const char *, int, int) {}
void RInstance::myBusy(int) {}
void RInstance::processREvents() {}
void RInstance::consoleBuffer() {}
void RInstance::executeExpr(const std::string &) {}
void RInstance::executeNetworkExpr(const std::string &, const std::string &, bool) {}
void RInstance::listEnv(const std::string &) {}
