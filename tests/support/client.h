#pragma once
// The one test client: speaks to quolmd over TCP as a front end does, reading both
// framings (length-prefixed greeting messages and bare broadcasts) from one stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <picojson.h>

#include "support/utf8.h"
#include "support/wait.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct Message {
    std::string text;   // the JSON text as received
    bool framed;        // came with a length prefix (greeting)
    picojson::value json;
    std::string op() const { return json.is<picojson::object>() && json.contains("op") ? json.get("op").to_str() : ""; }
    const picojson::value &get(const std::string &key) const { return json.get(key); }
};

class Client {
public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { close(); }

    // Connects to 127.0.0.1:port, retrying while the server is not yet listening.
    bool connect(int port, int timeoutMs = patienceMs()) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return true;
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool sendRaw(const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    bool send(const picojson::object &message) { return sendRaw(picojson::value(message).serialize()); }
    bool input(const std::string &line) { return send({{"op", picojson::value("C_input")}, {"value", picojson::value(line)}}); }
    bool expr(const std::string &id, const std::string &text, bool excerpt = false) {
        return send({{"op", picojson::value(excerpt ? "excerpt" : "C_expr")}, {"id", picojson::value(id)}, {"expr", picojson::value(text)}});
    }
    bool listEnv(const std::string &env = "R_GlobalEnv") { return send({{"op", picojson::value("C_listEnv")}, {"env", picojson::value(env)}}); }
    bool interrupt() { return send({{"op", picojson::value("interrupt")}}); }

    // The next message, or nothing when none arrives within timeoutMs or the stream ends.
    std::optional<Message> next(int timeoutMs = patienceMs()) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (auto m = take()) {
                received.push_back(*m);
                return m;
            }
            if (streamError) return std::nullopt;
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !fill(left)) return std::nullopt;
        }
    }

    // Reads until a message for which `accept` holds arrives; the ones before it stay in `received`.
    template <typename Predicate>
    std::optional<Message> waitUntil(Predicate accept, int timeoutMs = patienceMs()) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return std::nullopt;
            auto m = next(left);
            if (!m) return std::nullopt;
            if (accept(*m)) return m;
        }
    }

    // Reads until a message with this op arrives; the ones before it stay in `received`.
    std::optional<Message> waitFor(const std::string &op, int timeoutMs = patienceMs()) {
        return waitUntil([&](const Message &m) { return m.op() == op; }, timeoutMs);
    }

    // The "expression-result" that answers request `id`.
    std::optional<Message> waitForResult(const std::string &id, int timeoutMs = patienceMs()) {
        return waitUntil([&](const Message &m) { return m.op() == "expression-result" && m.get("id").to_str() == id; }, timeoutMs);
    }

    // The entries of the next "environment-content", by name; empty when none arrives.
    std::map<std::string, picojson::value> waitForListing(int timeoutMs = patienceMs()) {
        std::map<std::string, picojson::value> entries;
        auto listing = waitFor("environment-content", timeoutMs);
        if (!listing) return entries;
        for (auto &entry : listing->get("content").get<picojson::array>()) entries[entry.get("name").to_str()] = entry;
        return entries;
    }

    // Reads until the output of this type received from message `from` on contains `text`.
    // Each message's text is looked at once: megabytes of output cost no quadratic time.
    bool waitForOutput(const std::string &text, const std::string &type = "", size_t from = 0, int timeoutMs = patienceMs()) {
        std::string seen = outputText(type, from);
        if (seen.find(text) != std::string::npos) return true;
        return waitUntil([&](const Message &m) {
                   if (m.op() != "output") return false;
                   size_t start = seen.size() > text.size() ? seen.size() - text.size() : 0;
                   for (auto &record : m.get("output").get<picojson::array>()) {
                       if (type.empty() || record.get("type").to_str() == type) seen += record.get("text").get<std::string>();
                   }
                   return seen.find(text, start) != std::string::npos;
               }, timeoutMs).has_value();
    }

    // The console records of the "output" messages from message `from` on, as
    // (type, text) pairs, with neighbouring records of one type joined across messages.
    std::vector<std::pair<std::string, std::string>> outputRecords(size_t from = 0) const {
        std::vector<std::pair<std::string, std::string>> records;
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].op() != "output") continue;
            for (auto &record : received[i].get("output").get<picojson::array>()) {
                std::string type = record.get("type").to_str(), text = record.get("text").to_str();
                if (!records.empty() && records.back().first == type) records.back().second += text;
                else records.emplace_back(type, text);
            }
        }
        return records;
    }

    // The console records of one input value received from message `from` on: its echo
    // and what follows up to the next prompt, once that prompt has arrived. With `echoed`,
    // the echo is the one with that text: the transcript of an earlier line, which travels
    // apart from its "executed" report, may still come first.
    std::vector<std::pair<std::string, std::string>> waitForValueOutput(size_t from, int timeoutMs = patienceMs(),
                                                                        const std::string &echoed = "") {
        auto value = [&] {
            auto records = outputRecords(from);
            auto isType = [](const char *type) { return [type](const auto &record) { return record.first == type; }; };
            auto isEcho = [&](const auto &record) { return record.first == "input" && (echoed.empty() || record.second == echoed); };
            auto echo = std::find_if(records.begin(), records.end(), isEcho);
            auto prompt = std::find_if(echo, records.end(), isType("prompt"));
            if (prompt == records.end()) return decltype(records)();
            return decltype(records)(echo, prompt + 1);
        };
        if (value().empty()) waitUntil([&](const Message &) { return !value().empty(); }, timeoutMs);
        return value();
    }

    // Everything of type "out"/"err"/... in the "output" messages from message `from` on, joined.
    std::string outputText(const std::string &type = "", size_t from = 0) const {
        std::string text;
        for (auto &[recordType, recordText] : outputRecords(from)) {
            if (type.empty() || recordType == type) text += recordText;
        }
        return text;
    }

    // The ops of the messages from message `from` on, leaving out "output" and "busy".
    std::vector<std::string> reportsSince(size_t from) const {
        std::vector<std::string> ops;
        for (size_t i = from; i < received.size(); i++) {
            std::string op = received[i].op();
            if (op != "output" && op != "busy") ops.push_back(op);
        }
        return ops;
    }

    // The messages with this op from message `from` on.
    std::vector<Message> all(const std::string &op, size_t from = 0) const {
        std::vector<Message> found;
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].op() == op) found.push_back(received[i]);
        }
        return found;
    }

    bool closedByPeer() { return eof; }

    // Reads what arrives within timeoutMs into the buffer, without taking messages from
    // it. False when nothing came or the stream ended.
    bool receive(int timeoutMs) { return fill(timeoutMs); }

    // Bytes received but not yet taken as a message: a message cut off when the stream ends.
    size_t pendingBytes() const { return buffer.size(); }

    // Ends the sending side only, so that the server reads everything sent before it
    // sees the end of the stream.
    void shutdownWrite() { ::shutdown(fd, SHUT_WR); }

    std::vector<Message> received;  // every message read so far, in order
    std::string raw;                // every byte read so far, as it came
    bool streamError = false;       // bytes that are not a message in either framing
    int fd = -1;

private:
    bool fill(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof = true;
            return false;
        }
        buffer.append(chunk, n);
        raw.append(chunk, n);
        return true;
    }

    // Cuts one complete message off the front of the buffer.
    std::optional<Message> take() {
        if (buffer.empty()) return std::nullopt;
        size_t start = 0;
        bool framed = false;
        size_t length = 0;
        while (start < buffer.size() && buffer[start] >= '0' && buffer[start] <= '9') start++;
        if (start > 0) {
            if (start == buffer.size()) return std::nullopt;
            framed = true;
            length = std::stoul(buffer.substr(0, start));
            if (buffer.size() < start + length) return std::nullopt;
        } else {
            if (buffer[0] != '{') {
                streamError = true;
                return std::nullopt;
            }
            length = objectLength();
            if (length == 0) return std::nullopt;
        }
        Message m;
        m.text = buffer.substr(start, length);
        m.framed = framed;
        std::string error = picojson::parse(m.json, m.text);
        if (!error.empty()) streamError = true;
        buffer.erase(0, start + length);
        scan = Scan();
        return m;
    }

    // Length of the JSON object at the front of the buffer, or 0 while incomplete. The
    // scan resumes where the last call stopped, so a long message is scanned once.
    size_t objectLength() {
        for (; scan.at < buffer.size(); scan.at++) {
            char c = buffer[scan.at];
            if (scan.inString) {
                if (scan.escaped) scan.escaped = false;
                else if (c == '\\') scan.escaped = true;
                else if (c == '"') scan.inString = false;
            } else if (c == '"') {
                scan.inString = true;
            } else if (c == '{' || c == '[') {
                scan.depth++;
            } else if (c == '}' || c == ']') {
                if (--scan.depth == 0) return scan.at + 1;
            }
        }
        return 0;
    }

    struct Scan {
        size_t at = 0;
        int depth = 0;
        bool inString = false, escaped = false;
    };

    std::string buffer;
    Scan scan;  // of the bare message at the front of the buffer
    bool eof = false;
};

}  // namespace testing_support
