#pragma once
// Starts the real quolmd (or any program) as a child process for black-box tests.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace testing_support {

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// A socket listening on 127.0.0.1:port (a port another program then cannot take), or -1.
// `reuse` binds as quolmd does: a closed connection in TIME_WAIT does not stop it.
inline int listenOnLoopback(int port, bool reuse = false) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh empty directory under the system's temporary directory.
inline std::string tempDir() {
    char pattern[] = "/tmp/quolmd-test-XXXXXX";
    return mkdtemp(pattern);
}

struct ProcessOptions {
    std::vector<std::string> args;             // after the program name
    std::map<std::string, std::string> setEnv; // variables to set
    std::vector<std::string> unsetEnv;         // variables to remove
    std::string cwd;                           // empty: a fresh temporary directory
    std::string program = QUOLMD_PATH;
    rlim_t fileLimit = 0;                      // the child's descriptor limits; 0 keeps ours
    rlim_t stackLimit = 0;                     // the child's main thread stack in bytes; 0 keeps ours
    std::vector<int> closed;                   // of 0, 1 and 2: descriptors the child starts without
    bool outputPipes = false;                  // standard output and error on pipes (closeOutputPipes), not files
};

// A running child whose standard output and error stream go to files. The child leads a
// process group of its own, which every process it starts joins unless it leaves on
// purpose: ending the Process ends them all, as R's forked children (parallel's jobs,
// which wait for their parent's signal to exit) would otherwise outlive the test.
class Process {
public:
    explicit Process(const ProcessOptions &options) {
        dir = tempDir();
        outPath = dir + "/stdout";
        errPath = dir + "/stderr";
        std::string cwd = options.cwd.empty() ? dir : options.cwd;
        int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
        // Close-on-exec: the child holding a read end would never find its reader gone.
        if (options.outputPipes && (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)) return;
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            // Should the test process die first, the child goes too.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(123);
            int out = options.outputPipes ? outPipe[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = options.outputPipes ? errPipe[1] : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (int fd : options.closed) close(fd);
            if (chdir(cwd.c_str()) != 0) _exit(120);
            for (auto &name : options.unsetEnv) unsetenv(name.c_str());
            for (auto &[name, value] : options.setEnv) setenv(name.c_str(), value.c_str(), 1);
            if (options.fileLimit > 0) {
                // Both limits: R raises a low soft limit by itself when the hard one allows.
                rlimit limit{options.fileLimit, options.fileLimit};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(121);
            }
            if (options.stackLimit > 0) {
                rlimit limit{options.stackLimit, RLIM_INFINITY};
                getrlimit(RLIMIT_STACK, &limit);
                limit.rlim_cur = options.stackLimit;
                if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(122);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(options.program.c_str()));
            for (auto &a : options.args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0) setpgid(pid, pid);  // at once, though the child has not run yet
        if (options.outputPipes) {
            close(outPipe[1]);
            close(errPipe[1]);
            readEnds = {outPipe[0], errPipe[0]};
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() {
        kill();
        closeOutputPipes();
    }

    // With outputPipes: closes the read ends, as a front end that goes away does.
    void closeOutputPipes() {
        for (int fd : readEnds) close(fd);
        readEnds.clear();
    }

    // Waits up to timeoutMs for the child to end. True with its raw wait status.
    bool wait(int timeoutMs, int *status) {
        if (finished) {
            *status = waitStatus;
            return true;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &waitStatus, WNOHANG) == pid) {
                finished = true;
                *status = waitStatus;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The exit code (low 8 bits), or -1000 when it did not end in time or was killed by a signal.
    int exitCode(int timeoutMs = patienceMs()) {
        int status;
        if (!wait(timeoutMs, &status) || !WIFEXITED(status)) return -1000;
        return WEXITSTATUS(status);
    }

    // Waits up to timeoutMs for `text` to appear on the child's standard output.
    bool waitForOut(const std::string &text, int timeoutMs = patienceMs()) const {
        return eventually([&] { return out().find(text) != std::string::npos; }, timeoutMs);
    }

    // Kills the child and everything left in its process group, ended or not: a child
    // that outlived it (R's forked jobs, background commands) goes too.
    void kill() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        if (!finished) {
            waitpid(pid, &waitStatus, 0);
            finished = true;
        }
    }

    std::string out() const { return readFile(outPath); }
    std::string err() const { return readFile(errPath); }
    const std::string &directory() const { return dir; }
    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
    bool finished = false;
    int waitStatus = 0;
    std::string dir, outPath, errPath;
    std::vector<int> readEnds;  // of the output pipes, while open
};

}  // namespace testing_support
