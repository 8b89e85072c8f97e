#include "quolm.h"

#include "network.h"
#include "r.h"
#include "thread.h"

#include <cxxopts.hpp>
#include <fmt/printf.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

int Quolm::verbose = 0;
Network *Quolm::network = nullptr;

void Quolm::log(const std::string &message, int level) {
    if (verbose < level) return;
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The R home of the R this program was built against; macOS keeps R's framework path.
#ifdef __APPLE__
static const char *defaultRHome = "/Library/Frameworks/R.framework/Versions/Current/Resources/";
#else
static const char *defaultRHome = QUOLM_DEFAULT_R_HOME;
#endif

static void settleRHome(const std::string &rHome) {
    Quolm::log("R_HOME Checks", 3);
    if (rHome.size() < 2) {
        if (std::getenv("R_HOME") == nullptr) setenv("R_HOME", defaultRHome, 1);
        return;
    }
    Quolm::log(fmt::sprintf("Setting R_HOME to %s", rHome), 3);
    setenv("R_HOME", rHome.c_str(), 1);
}

int Quolm::main(int argc, char **argv) {
    cxxopts::Options options("Quolm", "Execute R with network abilities for easier communication.");
    options.add_options()
        ("p,port", "Port", cxxopts::value<int>()->default_value("27000")->implicit_value("27000"))
        ("h,helpport", "Help port", cxxopts::value<int>()->default_value("27100")->implicit_value("27100"))
        ("v,verbose", "Verbose level", cxxopts::value<int>()->default_value("0")->implicit_value("0"))
        ("r,rhome", "R Home", cxxopts::value<std::string>()->default_value("")->implicit_value(""));
    int port, helpPort;
    std::string rHome;
    try {
        auto result = options.parse(argc, argv);
        port = result["port"].as<int>();
        helpPort = result["helpport"].as<int>();
        verbose = result["verbose"].as<int>();
        rHome = result["rhome"].as<std::string>();
    } catch (const cxxopts::exceptions::exception &e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    settleRHome(rHome);
    init(port, helpPort);
    return 0;
}

void Quolm::init(int port, int helpPort) {
    log("Initialize Mutex", 3);
    Thread::InitMutex();
    log("Creating network object.", 3);
    network = new Network();
    log("Starting network thread.", 3);
    std::thread([server = network, port] { server->init(port); }).detach();
    log("Starting R.", 3);
    RInstance::init(helpPort);
}
