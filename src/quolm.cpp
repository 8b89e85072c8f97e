#include "quolm.h"

#include "network.h"
#include "r.h"
#include "thread.h"

#include <cxxopts.hpp>
#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

int Quolm::verbose = 0;
Network *Quolm::network = nullptr;
FILE *Quolm::out = stdout;
FILE *Quolm::err = stderr;

/* ---- The program's own streams ---- */

#ifdef _WIN32
static void openMissingStandardDescriptors() {}  // Windows hands out no descriptor 0 to 2
static void keepStandardStreams() {}  // R for Windows leaves the descriptors alone

// Windows has no broken-pipe signal: a write whose reader has gone only fails.
template <typename Write>
static bool writeWithoutSignal(Write write) {
    return write();
}
#else
// A descriptor 0, 1 or 2 that the process was started without would be the number that
// the next socket or pipe takes, and what is written there as log or console text would
// go into it. Each one is opened on the null device instead, before anything else opens
// a descriptor.
static void openMissingStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// Runs `write` (true when it succeeded) with SIGPIPE blocked on the calling thread. Where
// the stream's reader has gone, the write fails with EPIPE and the signal it raised is
// taken back before the mask is restored (unless one was already pending), so that it
// never reaches R's handler, which would raise an R error on whichever thread it runs.
template <typename Write>
static bool writeWithoutSignal(Write write) {
    sigset_t brokenPipe, previous, pending;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    sigpending(&pending);
    bool pendingBefore = sigismember(&pending, SIGPIPE);
    bool written = write();
    int error = errno;
    if (!written && error == EPIPE && !pendingBefore) {
        timespec none{0, 0};
        sigtimedwait(&brokenPipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;  // the caller learns why the write failed
    return written;
}

// A stream on a copy of `fd` that children do not inherit; `fallback` when there is none.
static FILE *keepCopy(int fd, FILE *fallback) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    FILE *stream = copy < 0 ? nullptr : fdopen(copy, "w");
    if (!stream) {
        if (copy >= 0) close(copy);
        return fallback;
    }
    return stream;
}

// Main thread, before any other thread exists.
static void keepStandardStreams() {
    Quolm::out = keepCopy(STDOUT_FILENO, stdout);
    Quolm::err = keepCopy(STDERR_FILENO, stderr);
    if (Quolm::err != stderr) setvbuf(Quolm::err, nullptr, _IONBF, 0);  // as stderr is
}
#endif

/* ---- Log and R_HOME ---- */

// Set for good once a write found that the stream's reader has gone: the stream goes
// quiet, while R and the clients go on.
static std::atomic<bool> outGone{false}, errGone{false};

// Writes `text` and flushes it at once, unless the stream's reader has gone.
static void writeStream(FILE *stream, std::atomic<bool> &gone, const std::string &text) {
    if (gone) return;
    bool written = writeWithoutSignal([&] {
        bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
        return std::fflush(stream) == 0 && whole;
    });
    if (!written && errno == EPIPE) gone = true;
    if (!written) std::clearerr(stream);
}

void Quolm::writeLog(const std::string &text) {
    writeStream(out, outGone, text);
}

void Quolm::log(const std::string &message, int level) {
    if (verbose < level) return;
    writeLog(message + "\n");  // one write: other threads' reports never cut into it
}

void Quolm::errorLine(const std::string &line) {
    writeStream(err, errGone, line + "\n");  // one write, as for log lines
}

// What a failed write left in the stream's buffer stays there: a stream whose reader
// has gone is not flushed again.
static void flushAtExit(FILE *stream, const std::atomic<bool> &gone) {
    if (!gone) writeWithoutSignal([stream] { return std::fflush(stream) == 0; });
}

void Quolm::endProcess(int status) {
    flushAtExit(Quolm::out, outGone);
    flushAtExit(Quolm::err, errGone);
    std::_Exit(status);
}

#ifdef _WIN32
// Nothing to fill in: R's own lookup at start-up (environment, then registry) finds it.
static void fillInRHome() {}

static void putRHome(const std::string &rHome) {
    _putenv(("R_HOME=" + rHome).c_str());  // copies the text
}

static void fillInRDirectories() {}  // R for Windows keeps them all in its home
#else
// The R home of the R this program was built against; macOS keeps R's framework path.
#ifdef __APPLE__
static const char *defaultRHome = "/Library/Frameworks/R.framework/Versions/Current/Resources/";
#else
static const char *defaultRHome = QUOLM_DEFAULT_R_HOME;
#endif

// Fills in an unset R_HOME; an empty one is left as it is.
static void fillInRHome() {
    if (std::getenv("R_HOME") == nullptr) setenv("R_HOME", defaultRHome, 1);
}

static void putRHome(const std::string &rHome) {
    setenv("R_HOME", rHome.c_str(), 1);
}

static bool sameDirectory(const char *a, const char *b) {
    char realA[PATH_MAX], realB[PATH_MAX];
    return realpath(a, realA) && realpath(b, realB) && std::strcmp(realA, realB) == 0;
}

// Where R's documentation, shared files and headers are for the R this program was built
// against, as its start script sets them (Debian keeps them outside the R home); empty
// when the build could not learn them.
static const char *const rDirectories[][2] = {
    {"R_DOC_DIR", QUOLM_R_DOC_DIR}, {"R_SHARE_DIR", QUOLM_R_SHARE_DIR}, {"R_INCLUDE_DIR", QUOLM_R_INCLUDE_DIR}};

// R started without its start script looks for these in its home. They are filled in
// only for the R home the program was built against; another R home keeps R's own
// defaults, and values the environment holds are kept.
static void fillInRDirectories() {
    const char *home = std::getenv("R_HOME");
    if (home == nullptr || !sameDirectory(home, QUOLM_DEFAULT_R_HOME)) return;
    for (auto &[name, value] : rDirectories) {
        if (*value != '\0' && std::getenv(name) == nullptr) setenv(name, value, 1);
    }
}
#endif

// Puts an R home of two bytes or more into R_HOME; otherwise leaves R_HOME to
// fillInRHome. Main thread, before any other thread exists.
static void settleRHome(const std::string &rHome) {
    Quolm::log("R_HOME Checks", 3);
    if (rHome.size() < 2) {
        fillInRHome();
    } else {
        Quolm::log(fmt::sprintf("Setting R_HOME to %s", rHome), 3);
        putRHome(rHome);
    }
    fillInRDirectories();
}

/* ---- Command line ---- */

namespace {

using Defaults = std::map<std::string, std::string>;

// An integer option's value. cxxopts reads its own integers differently (it takes
// hexadecimal, refuses "+" and leading white space), so ours have a type of their own.
struct Int32Arg {
    int value = 0;
};

std::string quoted(const std::string &text) {
    return "‘" + text + "’";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAlnum(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True with `out` set when `text` is white space, an optional sign and decimal digits
// only, and the number fits a signed 32-bit integer.
bool readInt32(const std::string &text, int &out) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
    if (i == text.size()) return false;
    long long magnitude = 0;
    for (; i < text.size(); i++) {
        if (!isDigit(text[i])) return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > 2147483648LL) return false;
    }
    if (!negative && magnitude > 2147483647LL) return false;
    out = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// cxxopts finds this through the value's type whenever it reads an Int32Arg.
// The message is ours so that it reads the same in every build.
void parse_value(const std::string &text, Int32Arg &arg) {
    if (!readInt32(text, arg.value))
        throw cxxopts::exceptions::parsing("Argument " + quoted(text) + " failed to parse");
}

// No implicit values are declared: with one, cxxopts never reads the next word as the
// value. The pass below writes each option's default out where it has no value instead.
void declareOptions(cxxopts::Options &options) {
    options.add_options()
        ("p,port", "Port", cxxopts::value<Int32Arg>()->default_value("27000"))
        ("h,helpport", "Help port", cxxopts::value<Int32Arg>()->default_value("27100"))
        ("v,verbose", "Verbose level", cxxopts::value<Int32Arg>()->default_value("0"))
        ("r,rhome", "R Home", cxxopts::value<std::string>()->default_value(""));
}

// Each declared name, short and long, with its option's default.
Defaults defaultsByName(const cxxopts::Options &options) {
    Defaults defaults;
    for (const auto &option : options.group_help("").options) {
        defaults[option.s] = option.default_value;
        for (const auto &name : option.l) defaults[name] = option.default_value;
    }
    return defaults;
}

// The text between a leading "--" and the first "=" (or the end).
std::string longName(const std::string &word) {
    return word.substr(2, word.find('=') - 2);
}

// "--", a letter or digit, at least one more of letters, digits, "-" or "_", then
// optionally "=" and a value.
bool isLongOption(const std::string &word) {
    if (word.compare(0, 2, "--") != 0) return false;
    std::string name = longName(word);
    if (name.size() < 2 || !isAlnum(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_'; });
}

// "-" and one or more letters or digits: one short option per character.
bool isShortGroup(const std::string &word) {
    return word.size() >= 2 && word[0] == '-' && std::all_of(word.begin() + 1, word.end(), isAlnum);
}

// Rewrites the words into the one form that cxxopts reads without ambiguity: each
// option's name followed by its value as the next word. Words that are not options
// are dropped; "--" drops itself and everything after it. Names are left to cxxopts
// to check; an undeclared one gets an empty value, since cxxopts rejects it first.
class ExplicitWords {
public:
    ExplicitWords(const std::vector<std::string> &words, Defaults defaults)
        : words(words), defaults(std::move(defaults)) {}

    std::vector<std::string> rewrite() {
        for (next = 0; next < words.size() && words[next] != "--";) {
            const std::string &word = words[next++];
            if (isLongOption(word)) addLong(word);
            else if (isShortGroup(word)) addGroup(word);
        }
        return out;
    }

private:
    void addLong(const std::string &word) {
        std::string name = longName(word);
        size_t equals = word.find('=');
        std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        add("--" + name, value.empty() ? takeValue(name) : value);
    }

    // Every option of a group but the last takes its default.
    void addGroup(const std::string &word) {
        for (size_t i = 1; i + 1 < word.size(); i++) add("-" + word.substr(i, 1), defaultOf(word.substr(i, 1)));
        std::string last = word.substr(word.size() - 1);
        add("-" + last, takeValue(last));
    }

    // The next word, unless there is none or it begins with "-": then the default.
    std::string takeValue(const std::string &name) {
        if (next == words.size() || words[next].compare(0, 1, "-") == 0) return defaultOf(name);
        return words[next++];
    }

    std::string defaultOf(const std::string &name) const {
        auto found = defaults.find(name);
        return found == defaults.end() ? "" : found->second;
    }

    void add(const std::string &flag, const std::string &value) {
        out.push_back(flag);
        out.push_back(value);
    }

    const std::vector<std::string> &words;
    Defaults defaults;
    size_t next = 0;
    std::vector<std::string> out;
};

#ifdef _WIN32
// cxxopts quotes with apostrophes in Windows builds; the messages read the same in every
// build. Option names never hold an apostrophe, so the first and last are the quotes.
std::string sameQuotes(std::string message) {
    size_t first = message.find('\''), last = message.rfind('\'');
    if (first == std::string::npos || first == last) return message;
    message.replace(last, 1, "’");
    message.replace(first, 1, "‘");
    return message;
}
#else
std::string sameQuotes(std::string message) {
    return message;
}
#endif

// Runs cxxopts over the rewritten words; true with the values set, false with `line.error`.
bool readOptions(cxxopts::Options &options, const std::vector<std::string> &args, CommandLine &line) {
    std::vector<const char *> argv{"Quolm"};
    for (const auto &arg : args) argv.push_back(arg.c_str());
    try {
        auto result = options.parse(static_cast<int>(argv.size()), argv.data());
        line.port = result["port"].as<Int32Arg>().value;
        line.helpPort = result["helpport"].as<Int32Arg>().value;
        line.verbose = result["verbose"].as<Int32Arg>().value;
        line.rHome = result["rhome"].as<std::string>();
        return true;
    } catch (const cxxopts::exceptions::exception &e) {
        line.error = sameQuotes(e.what());
        return false;
    }
}

// A port outside 0..65535 would silently become its low 16 bits when listening.
std::string checkPort(const std::string &what, int port) {
    if (port >= 0 && port <= 65535) return "";
    return what + " " + quoted(std::to_string(port)) + " is out of range (0 to 65535)";
}

}  // namespace

CommandLine Quolm::parseCommandLine(const std::vector<std::string> &words) {
    cxxopts::Options options("Quolm", "Execute R with network abilities for easier communication.");
    declareOptions(options);
    CommandLine line;
    if (!readOptions(options, ExplicitWords(words, defaultsByName(options)).rewrite(), line)) return line;
    line.error = checkPort("Port", line.port);
    if (line.error.empty()) line.error = checkPort("Help port", line.helpPort);
    return line;
}

/* ---- Start-up ---- */

int Quolm::main(int argc, char **argv) {
    openMissingStandardDescriptors();
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) words.push_back(argv[i]);
    CommandLine line = parseCommandLine(words);
    if (!line.error.empty()) {
        std::cerr << line.error << std::endl;
        return 1;
    }
    verbose = line.verbose;
    keepStandardStreams();
    settleRHome(line.rHome);
    init(line.port, line.helpPort);
    return 0;
}

// The network thread's entry: listens on the port it is given and accepts for good.
static void *runNetwork(void *port) {
    Quolm::network->init(static_cast<int>(reinterpret_cast<intptr_t>(port)));
    return nullptr;
}

void Quolm::init(int port, int helpPort) {
    log("Initialize Mutex", 3);
    Thread::InitMutex();
    log("Creating network object.", 3);
    network = new Network();
    log("Starting network thread.", 3);
    Thread networkThread;  // detached: the handle is done with once the thread runs
    networkThread.Create(runNetwork, reinterpret_cast<void *>(static_cast<intptr_t>(port)));
    log("Starting R.", 3);
    RInstance::init(helpPort);
}
