#pragma once
// A running quolmd with its own ports and working directory, and one connected client.
#include "support/client.h"
#include "support/process.h"

#include <optional>
#include <string>

namespace testing_support {

// Options for a quolmd under test: free ports, a UTF-8 locale, no user profile, and
// (through Process) a fresh temporary working directory without a saved workspace.
inline ProcessOptions quolmdOptions(int port, int helpPort, ProcessOptions extra = {}) {
    extra.args.insert(extra.args.begin(), {"--port=" + std::to_string(port), "--helpport=" + std::to_string(helpPort)});
    extra.setEnv.emplace("LANG", "C.UTF-8");
    extra.setEnv.emplace("R_PROFILE_USER", "/nonexistent/quolmd-test-profile");
    extra.unsetEnv.push_back("LC_ALL");
    return extra;
}

inline int otherFreePort(int taken) {
    int port = freePort();
    while (port == taken) port = freePort();
    return port;
}

class Session {
public:
    explicit Session(ProcessOptions extra = {})
        : port(freePort()), helpPort(otherFreePort(port)), process(quolmdOptions(port, helpPort, std::move(extra))) {}

    // Connects and waits until R has reached its first prompt.
    bool ready() {
        if (!client.connect(port)) return false;
        auto initialized = client.waitFor("initialized");
        if (!initialized) return false;
        // A broadcast "initialized" is followed by the listing and the first prompt.
        return initialized->framed || client.waitFor("prompt").has_value();
    }

    // Sends one console input value and returns its "executed" report.
    std::optional<Message> run(const std::string &line) {
        client.input(line);
        return client.waitFor("executed");
    }

    // Sends an expression request and returns the "result" of its answer.
    std::optional<picojson::value> evaluate(const std::string &expr, bool excerpt = false) {
        std::string id = "q" + std::to_string(++requests);
        client.expr(id, expr, excerpt);
        auto reply = client.waitForResult(id);
        if (!reply) return std::nullopt;
        return reply->get("result");
    }

    // The "value" member of the answer to `expr` (a scalar's bare element).
    picojson::value valueOf(const std::string &expr) {
        auto result = evaluate(expr);
        return result && result->is<picojson::object>() ? result->get("value") : picojson::value();
    }

    int port;
    int helpPort;
    Process process;
    Client client;

private:
    int requests = 0;
};

}  // namespace testing_support
