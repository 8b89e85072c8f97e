// Soak test of one real quolmd on 127.0.0.1: for a set time, clients connect and leave
// at random, sending input lines, expression and excerpt requests, listing requests and
// interrupts cut at random places, while R runs output-heavy and failing code. A
// persistent observer receives every broadcast. At the end: the process still answers,
// every request got exactly the replies it is owed, every "executing" got its
// "executed", and every stream parsed whole. Prints the counts and the peak memory.
//
// Usage: soak [seconds] (default 300); SOAK_CLIENTS (default 8) and SOAK_SEED set the
// number of concurrent clients and the random seed. Exits 1 when anything was lost.
#include "support/session.h"
#include "timing.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;

// How many replies a request is owed. A request whose client left without waiting for
// the server to read everything may never have been read: it is owed at most one.
// Text that is not one R expression gets none.
enum class Owed { Exactly, AtMost, None };

struct Ledger {
    std::mutex lock;
    std::map<std::string, Owed> requests;
    std::map<std::string, std::string> lives;  // how the client of each request left
    std::set<std::string> lines;  // the tags of the input lines sent
    long connections = 0, messagesSent = 0, interrupts = 0, streamErrors = 0, cutStreams = 0;
    long ownLosses = 0;  // replies a waiting client never received itself
    long abrupt = 0, graceful = 0, patient = 0;

    void owe(const std::string &id, Owed owed) {
        std::lock_guard<std::mutex> hold(lock);
        requests[id] = owed;
    }
    void count(long Ledger::*counter, long by = 1) {
        std::lock_guard<std::mutex> hold(lock);
        this->*counter += by;
    }
};

Ledger ledger;

/* ---- What the clients send ---- */

const char *lineCodes[] = {
    "for (i in 1:2000) cat('soak', i, '\\n')",
    "print(1:3000)",
    "stop('soak error')",
    "warning('soak warning')",
    "for (i in 1:50) message('note ', i)",
    "x <- rnorm(1000); summary(x)",
    "Sys.sleep(0.2)",
    "{cat('partial'); stop('midway')}",
    "invisible(lapply(1:200, function(i) cat(strrep('y', 200), '\\n')))",
    "f <- function(n) if (n > 0) f(n - 1) else stop('deep'); f(100)",
    "cat('\\xff\\xfe not UTF-8\\n')",
    "for (i in 1:3e6) {}",
    "1 +",
};

const char *requestCodes[] = {
    "1:100", "mtcars", "stop('request error')", "{warning('w'); 2}", "list(a = 1, b = 'x', c = list(1:3))",
    "{cat('request output\\n'); 3}", "Sys.sleep(0.05)", "ls()", "'\\xff'", "exists('x')",
};

const char *badRequestCodes[] = {"1 +", "(", "1; 2"};

std::string jsonText(picojson::object members) {
    return picojson::value(std::move(members)).serialize();
}

// One client's session: what it sent, what it was owed, and its random choices.
struct Worker {
    Worker(int number, unsigned seed) : number(number), random(seed) {}

    int number;
    std::mt19937 random;
    long sent = 0;
    std::set<std::string> waitingFor;  // its own requests owed exactly one reply
    std::vector<std::string> ids;      // all its requests, for an abrupt end
    bool sendFailed = false;           // a send failed during this life
    Clock::time_point lastRead;        // when it last took what had arrived
    double longestGap = 0;             // the longest it went without reading, in seconds, this life

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    std::string newId() { return "w" + std::to_string(number) + "-" + std::to_string(sent++); }

    // One message chosen at random, with what it is owed recorded.
    std::string message() {
        int kind = pick(100);
        if (kind < 25) return inputLine();
        if (kind < 75) return request(kind < 60 ? "C_expr" : "excerpt", requestCodes[pick(std::size(requestCodes))], Owed::Exactly);
        if (kind < 83) return request("C_expr", badRequestCodes[pick(std::size(badRequestCodes))], Owed::None);
        if (kind < 97) return jsonText({{"op", picojson::value("C_listEnv")}, {"env", picojson::value("R_GlobalEnv")}});
        ledger.count(&Ledger::interrupts);
        return jsonText({{"op", picojson::value("interrupt")}});
    }

    std::string inputLine() {
        std::string tag = newId();
        {
            std::lock_guard<std::mutex> hold(ledger.lock);
            ledger.lines.insert(tag);
        }
        std::string value = std::string(lineCodes[pick(std::size(lineCodes))]) + " # " + tag + "\n";
        return jsonText({{"op", picojson::value("C_input")}, {"value", picojson::value(value)}});
    }

    std::string request(const char *op, const char *code, Owed owed) {
        std::string id = newId();
        ledger.owe(id, owed);
        ids.push_back(id);
        if (owed == Owed::Exactly) waitingFor.insert(id);
        return jsonText({{"op", picojson::value(op)}, {"id", picojson::value(id)}, {"expr", picojson::value(code)}});
    }
};

/* ---- Reading ---- */

// Takes what has arrived, noting the replies to the client's own requests; keeps no
// messages, so that memory stays flat.
void drain(Client &client, Worker &worker, int timeoutMs) {
    worker.longestGap = std::max(worker.longestGap, std::chrono::duration<double>(Clock::now() - worker.lastRead).count());
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (auto message = client.next(std::max<int>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()))) {
        if (message->op() == "expression-result") worker.waitingFor.erase(message->get("id").to_str());
        client.received.clear();
        if (Clock::now() >= end) break;
    }
    client.received.clear();
    worker.lastRead = Clock::now();
}

// Reads to the end of the stream; true when it ended on a message boundary.
bool readToEnd(Client &client, Worker &worker) {
    auto end = Clock::now() + std::chrono::seconds(60);
    while (!client.closedByPeer() && !client.streamError && Clock::now() < end) drain(client, worker, 200);
    return client.closedByPeer() && client.pendingBytes() == 0;
}

/* ---- Sending ---- */

// Sends the bytes in one to four pieces cut at random places, reading between them.
void sendSplit(Client &client, Worker &worker, const std::string &bytes) {
    std::vector<size_t> cuts{0, bytes.size()};
    for (int i = worker.pick(4); i > 0; i--) cuts.push_back(worker.pick(static_cast<int>(bytes.size())));
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        if (!client.sendRaw(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]))) worker.sendFailed = true;
        drain(client, worker, worker.pick(3));
    }
}

// A burst of one to four messages, joined with the white space the stream allows.
std::string burst(Worker &worker, int count) {
    const char *separators[] = {"", "", "\n", " ", "\r\n"};
    std::string bytes;
    for (int i = 0; i < count; i++) bytes += worker.message() + separators[worker.pick(5)];
    return bytes;
}

/* ---- One client's life ---- */

// Notes how the client of each of its requests left, for the report of a loss.
void noteLife(const Worker &worker, const char *way, Client &client) {
    std::string life = std::string(way) + (worker.sendFailed ? ", a send failed" : "") +
                       (client.closedByPeer() ? ", its stream ended" : "") +
                       (worker.waitingFor.empty() ? "" : ", its own wait missed a reply");
    std::lock_guard<std::mutex> hold(ledger.lock);
    for (auto &id : worker.ids) ledger.lives[id] = life;
}

// A stream that did not end on a message boundary: how it ended, and how long its client
// went without reading (a client that takes nothing for 5 s is cut off).
void reportCut(Client &client, const Worker &worker) {
    ledger.count(&Ledger::cutStreams);
    std::printf("cut stream: %s; its client went at most %.1f s without reading\n",
                client.closedByPeer() ? ("ended " + std::to_string(client.pendingBytes()) + " bytes into a message").c_str()
                                      : "did not end within 60 s",
                worker.longestGap);
    std::fflush(stdout);
}

// Ends the session one of three ways: waiting for its own replies, closing its sending
// side and reading to the end, or closing at once, maybe in the middle of a message.
void leave(Client &client, Worker &worker) {
    int way = worker.pick(10);
    if (way < 2) {
        if (worker.pick(2)) client.sendRaw(worker.message().substr(0, 10));
        if (worker.pick(2)) {
            linger reset{1, 0};
            setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        for (auto &id : worker.ids) {
            std::lock_guard<std::mutex> hold(ledger.lock);
            if (ledger.requests[id] == Owed::Exactly) ledger.requests[id] = Owed::AtMost;
        }
        ledger.count(&Ledger::abrupt);
        if (client.streamError) ledger.count(&Ledger::streamErrors);
        noteLife(worker, "closed at once", client);
        return client.close();
    }
    if (way < 6) {
        auto end = Clock::now() + std::chrono::seconds(120);
        while (!worker.waitingFor.empty() && !client.streamError && Clock::now() < end) drain(client, worker, 200);
        ledger.count(&Ledger::ownLosses, static_cast<long>(worker.waitingFor.size()));
        ledger.count(&Ledger::patient);
    } else {
        ledger.count(&Ledger::graceful);
    }
    bool patient = way < 6;
    client.shutdownWrite();
    bool whole = readToEnd(client, worker);
    if (client.streamError) ledger.count(&Ledger::streamErrors);
    else if (!whole) reportCut(client, worker);
    noteLife(worker, patient ? "waited for its replies, then closed its sending side" : "closed its sending side", client);
    client.close();
}

void live(int port, Worker &worker) {
    worker.ids.clear();
    worker.waitingFor.clear();
    worker.sendFailed = false;
    worker.lastRead = Clock::now();
    worker.longestGap = 0;
    Client client;
    if (!client.connect(port)) return ledger.count(&Ledger::streamErrors);
    ledger.count(&Ledger::connections);
    for (int bursts = 1 + worker.pick(15); bursts > 0; bursts--) {
        int count = 1 + worker.pick(4);
        sendSplit(client, worker, burst(worker, count));
        ledger.count(&Ledger::messagesSent, count);
        drain(client, worker, worker.pick(300));
    }
    leave(client, worker);
}

/* ---- The observer ---- */

// Receives every broadcast for the whole run and checks the pairing of reports.
struct Observer {
    explicit Observer(Client &client) : client(client) {}

    Client &client;
    std::map<std::string, int> replies;
    std::string executing;  // the command of an "executing" not yet followed by "executed"
    long messages = 0, executings = 0, executeds = 0, unpaired = 0, unknownLines = 0, repeatedLines = 0;
    std::set<std::string> linesRun;

    void take(const Message &message) {
        messages++;
        std::string op = message.op();
        if (op == "expression-result") replies[message.get("id").to_str()]++;
        if (op == "executing") started(message.get("command").to_str());
        if (op == "executed") ended(message.get("command").to_str());
    }

    void started(const std::string &command) {
        executings++;
        if (!executing.empty()) unpaired++;
        executing = command;
        size_t hash = command.rfind(" # ");
        std::string tag = hash == std::string::npos ? "" : command.substr(hash + 3, command.size() - hash - 4);
        std::lock_guard<std::mutex> hold(ledger.lock);
        if (!ledger.lines.count(tag)) unknownLines++;
        if (!linesRun.insert(tag).second) repeatedLines++;
    }

    void ended(const std::string &command) {
        executeds++;
        if (executing != command) unpaired++;
        executing.clear();
    }

    // Reads until `done` holds or the time is up.
    template <typename Done>
    bool readUntil(Done done, int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (Clock::now() >= end || client.streamError) return false;
            if (auto message = client.next(200)) take(*message);
            client.received.clear();
        }
        return true;
    }
};

struct Totals {
    long replies = 0, losses = 0, duplicates = 0, unexpected = 0;
};

Totals settle(const Observer &observer) {
    Totals totals;
    std::lock_guard<std::mutex> hold(ledger.lock);
    for (auto &[id, count] : observer.replies) {
        totals.replies += count;
        auto owed = ledger.requests.find(id);
        if (owed == ledger.requests.end() || owed->second == Owed::None) totals.unexpected += count;
        else if (count > 1) totals.duplicates += count - 1;
    }
    for (auto &[id, owed] : ledger.requests) {
        if (owed != Owed::Exactly || observer.replies.count(id)) continue;
        if (totals.losses++ < 10) std::printf("lost: the reply to %s, whose client %s\n", id.c_str(), ledger.lives[id].c_str());
    }
    return totals;
}

long envLong(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text ? std::atol(text) : fallback;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    int clients = static_cast<int>(envLong("SOAK_CLIENTS", 8));
    unsigned seed = static_cast<unsigned>(envLong("SOAK_SEED", std::random_device()()));
    std::printf("soak: %d s, %d concurrent clients, seed %u\n", seconds, clients, seed);
    std::fflush(stdout);

    Session session;
    if (!session.ready()) {
        std::printf("quolmd did not start\n");
        return 1;
    }
    Observer observer(session.client);
    std::atomic<bool> running{true};
    std::thread reader([&] { observer.readUntil([&] { return !running; }, 1 << 30); });

    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int k = 0; k < clients; k++) {
        workers.emplace_back([&, k] {
            Worker worker(k, seed + k);
            while (Clock::now() < deadline) live(session.port, worker);
        });
    }
    for (auto &worker : workers) worker.join();

    // Nothing queued may be left running; then one last request must be answered.
    session.client.interrupt();
    session.client.expr("final", "'still here'");
    running = false;
    reader.join();
    bool answered = observer.readUntil([&] { return observer.replies.count("final") > 0; }, 120000);
    bool settled = observer.readUntil([&] { return observer.executing.empty(); }, 120000);
    long peakKiB = bench::statusKiB("VmHWM", std::to_string(session.process.id()));
    ledger.owe("final", Owed::Exactly);
    Totals totals = settle(observer);

    std::printf("clients: %ld connections (%ld waited for their replies, %ld closed their sending side, %ld closed at once)\n",
                ledger.connections, ledger.patient, ledger.graceful, ledger.abrupt);
    std::printf("messages sent: %ld (%zu requests, %zu input lines, %ld interrupts); observer received %ld\n",
                ledger.messagesSent, ledger.requests.size(), ledger.lines.size(), ledger.interrupts, observer.messages);
    std::printf("replies: %ld; losses: %ld; duplicates: %ld; unexpected: %ld; replies missed by waiting clients: %ld\n",
                totals.replies, totals.losses, totals.duplicates, totals.unexpected, ledger.ownLosses);
    std::printf("lines run: %ld executing, %ld executed, %ld unpaired, %ld unknown, %ld repeated\n", observer.executings,
                observer.executeds, observer.unpaired, observer.unknownLines, observer.repeatedLines);
    std::printf("streams: %ld with bad bytes, %ld cut inside a message; observer stream %s\n", ledger.streamErrors,
                ledger.cutStreams, session.client.streamError ? "bad" : "whole");
    std::printf("final request answered: %s; peak memory of quolmd (VmHWM): %.1f MB\n", answered ? "yes" : "NO",
                peakKiB / 1024.0);
    bool clean = answered && settled && totals.losses == 0 && totals.duplicates == 0 && totals.unexpected == 0 &&
                 ledger.ownLosses == 0 && observer.unpaired == 0 && observer.unknownLines == 0 &&
                 observer.repeatedLines == 0 && ledger.streamErrors == 0 && ledger.cutStreams == 0 &&
                 !session.client.streamError;
    std::printf("%s\n", clean ? "soak: nothing lost" : "soak: FAILED");
    return clean ? 0 : 1;
}
