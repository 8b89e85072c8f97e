#pragma once
#include <string>

class Network;

// Start-up, the command line and the log.
class Quolm {
public:
    static int verbose;        // set once by main, before any other thread exists
    static Network *network;   // the one server object, never freed

    // The program's entry point (src/main.cpp only forwards to it).
    static int main(int argc, char **argv);

    // Runs the start-up order on the main thread; does not return once R runs.
    static void init(int port, int helpPort);

    // Writes `message` and a line end to standard output, flushed, when verbose >= level.
    static void log(const std::string &message, int level);
};
