#pragma once
#include "r.h"

#include <picojson.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One "output" message that does not yet count as delivered (see `Network::bufferOut`).
struct HeldOutput {
    std::shared_ptr<const std::string> message;
    size_t textBytes;  // of console text it carries
    uint64_t number;   // output messages are numbered from 1 in the order they are made
};

// Console text that the bound on `Network::bufferOut` left out, from output messages
// up to number `upTo`.
struct LeftOutput {
    uint64_t upTo;
    size_t textBytes;
};

// One message waiting for a client. The text is shared with the other clients; a
// greeting message is written after the length of its framing.
struct Outgoing {
    std::shared_ptr<const std::string> text;
    std::string length;   // empty for a broadcast
    uint64_t output = 0;  // the number of the output message it is, or 0
    size_t size() const { return length.size() + text->size(); }
};

// The sending side of one connection: the messages waiting for it, in order, which its
// own sender thread writes to the socket, so that no other thread ever waits on it. All
// fields are under `Network::stateLock`. Once `closed` is set nothing more is queued or
// sent; the socket is closed only after the sender thread is done with it, so a reused
// descriptor never receives another client's messages.
struct ClientChannel {
    std::deque<Outgoing> queue;
    size_t queued = 0;          // bytes in `queue`
    bool closed = false;
    bool senderDone = false;
    std::condition_variable changed;  // to the sender: queued or closed; to the reader: sender done
    // The output messages written to the connection, with when, until they count as
    // delivered: once the connection is still open a second after (`heldDelivered`).
    std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> written;
};

// One connected front end.
struct Client {
    int id;
    int sock;
    std::shared_ptr<ClientChannel> channel;
};

// Splits one client's byte stream into JSON values and hands each complete value to
// `Network::receivePacket`, however reads split or join them. White space and zero bytes
// between values are skipped. A bad message costs only itself: a value whose end is found
// (its brackets balance outside strings) but that does not parse is reported, and scanning
// resumes after it, so nothing inside it is dispatched. A raw byte below 0x20 in a string
// ends its value there; that value, and bytes that cannot start or continue a value, are
// reported together with what follows up to the next "{", where scanning resumes. Only a
// value that never closes takes in what follows; past `limit` it is reported once and no
// longer kept. Each byte is scanned once and parsed at most twice, and each bad value is
// reported once. One client thread owns each stream.
class PacketStream {
public:
    static constexpr size_t limit = 64 * 1024 * 1024;

    // Scans the bytes of one read and dispatches every value they complete.
    void feed(const char *bytes, size_t count);
    // The connection has ended: reports pending bad bytes; an unfinished value is dropped.
    void finish();

private:
    enum class State { Between, Nested, Number, Literal, Junk };
    void scanBetween(char c);
    void startNested(size_t openBrackets, bool openString);
    void startLiteral(const char *rest);
    void scanNested();
    void scanNumber(char c);
    void scanLiteral(char c);
    void scanJunk();
    void checkLimit();
    void completeValue();
    void reportJunk();
    void compact();

    std::string pending;       // bytes from the start of the current value or junk on
    size_t start = 0;          // where that value or junk begins in `pending`
    size_t pos = 0;            // the next byte to scan
    State state = State::Between;
    size_t depth = 0;          // open brackets of a nested value
    bool inString = false;
    bool escaped = false;
    const char *literal = "";  // what "true", "false" or "null" still expects
    bool discarding = false;   // the current value or junk passed `limit`; its bytes are dropped
};

// The TCP server on 127.0.0.1: the listener, one thread per client, and every
// outgoing message. Senders may be called from any thread.
class Network {
public:
    Network();

    // ---- Listener (network thread) ----
    int init(int port);              // never returns
    int startServer(int port);       // 0, or -1, -2, -3
    // Accepts connections for ever, one client thread each; ends the process (-3) only
    // when the listener itself is broken.
    void acceptClients();
    static void *HandleClient(void *record);
    // Index of the entry with the record's id, or -1 (reported). Caller holds `stateLock`.
    static int FindClientIndex(Client *record);
    std::string GetLastErrorAsString();
    std::string getWD();

    // ---- Incoming ----
    // Parses one complete JSON value and dispatches it, or reports it when it is not an
    // object with an "op". Returns the parser's error text when it does not parse,
    // without reporting it: the stream decides which bytes the report quotes.
    static std::string receivePacket(std::string_view packet);

    // ---- Outgoing ----
    // The compact JSON text of a message, the one place where values become text. While
    // `utf8Text` is set, each byte that is not part of a valid UTF-8 sequence is written
    // as the four characters \xhh (lowercase hex), as R prints it; valid text is unchanged.
    static std::string messageText(const picojson::value &message);
    // Set while R's locale is UTF-8; R's thread keeps it current. Any thread reads it.
    static std::atomic<bool> utf8Text;

    // Queues the message for every client (one copy that they share); never waits on a
    // socket, but waits for room while no client keeps up.
    static void SendToAll(std::string message);
    // Queues the message in the greeting framing for that one client. Caller holds `stateLock`.
    static void SendToSocket(Client &client, const std::string &message);
    static void sendInitialized();
    static void sendBusy(bool busy);
    static void sendOutput(std::vector<ROutput> &batch);
    // These two take the description over (leaving null in its place) instead of copying it.
    static void sendEnvironmentList(const std::string &environment, picojson::value &content);
    static void sendExprResult(const std::string &id, picojson::value &result);
    static void sendURL(const std::string &url);
    static void sendInspect(const std::string &expr, bool complex);
    static void setPrompt(const std::string &prompt);
    static void sendPrompt();
    static void sendCommandExecuting(const std::string &command);
    static void sendCommandExecuted(const std::string &command, bool error, double time);
    static void setWD();

    // Shared with every client thread and sender, under `stateLock`. They live on the heap
    // and are never freed, so threads still running while the process exits can use them.
    static std::vector<Client> &clients;
    // Every "output" message, in order, from when it is made until it counts as delivered:
    // sent while nobody was connected, or only to connections that closed within a second.
    // A greeting sends it all, so nothing is lost for a client that stays.
    static std::deque<HeldOutput> &bufferOut;
    static std::deque<LeftOutput> &heldLeftOut;  // what the bound left out of `bufferOut`
    static size_t heldBytes;                     // of the messages in `bufferOut`
    static uint64_t outputCount;                 // output messages made so far
    static std::string &lastPrompt;
    static std::string &lastWD;
    static int nextClientId;  // a count of the clients that joined: each gets a new id
    static std::mutex &stateLock;

    int sock = -1;
    sockaddr_in serverAddr{};
    sockaddr_in clientAddr{};
};
