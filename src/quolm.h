#pragma once
#include <cstdio>
#include <string>
#include <vector>

class Network;

// The values read from the command line, or the message that rejects it.
struct CommandLine {
    int port = 27000;
    int helpPort = 27100;
    int verbose = 0;
    std::string rHome;
    std::string error;  // empty when the command line is valid
};

// Start-up, the command line and the log.
class Quolm {
public:
    static int verbose;        // set once by main, before any other thread exists
    static Network *network;   // the one server object, never freed

    // Where the program's own log lines and reports go: the standard output and error
    // stream that the process was started with, which stay there after R's console takes
    // descriptors 1 and 2 over (RInstance::init). Set by main before any other thread.
    static FILE *out;
    static FILE *err;

    // The program's entry point (src/main.cpp only forwards to it).
    static int main(int argc, char **argv);

    // Reads the words after the program name. Touches no global state; any thread.
    static CommandLine parseCommandLine(const std::vector<std::string> &words);

    // Runs the start-up order on the main thread; does not return once R runs.
    static void init(int port, int helpPort);

    // Writes `message` and a line end to standard output, flushed, when verbose >= level.
    static void log(const std::string &message, int level);

    // Writes `text` to standard output in one write, flushed, whatever the verbosity (the
    // reports). Any thread. This and the two above never raise SIGPIPE: once the stream's
    // reader has gone, the stream goes quiet.
    static void writeLog(const std::string &text);

    // Writes `line` and a line end to the error stream, at once. Any thread.
    static void errorLine(const std::string &line);

    // Ends the process with `status` after flushing standard output and the error stream.
    // Any thread. _Exit, not exit: exit would run static destructors while R and the
    // other threads still use what they destroy.
    [[noreturn]] static void endProcess(int status);
};
