#include "network.h"

#include "quolm.h"
#include "thread.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <direct.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#endif

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

std::vector<Client> &Network::clients = *new std::vector<Client>();
std::deque<HeldOutput> &Network::bufferOut = *new std::deque<HeldOutput>();
std::deque<LeftOutput> &Network::heldLeftOut = *new std::deque<LeftOutput>();
size_t Network::heldBytes = 0;
uint64_t Network::outputCount = 0;
std::string &Network::lastPrompt = *new std::string();
std::string &Network::lastWD = *new std::string();
std::mutex &Network::stateLock = *new std::mutex();

int Network::nextClientId = 0;
std::atomic<bool> Network::utf8Text{false};

using Lock = std::lock_guard<std::mutex>;

/* ---- Message texts ---- */

// The length of the valid UTF-8 sequence that starts with the byte at `at` (not ASCII),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
static size_t sequenceLength(const unsigned char *at, const unsigned char *end) {
    unsigned char lead = at[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - at) < length || at[1] < low || at[1] > high) return 0;
    for (size_t i = 2; i < length; i++) {
        if ((at[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

static bool eightAscii(const unsigned char *at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

// The position of the first byte from `from` on that is not part of a valid UTF-8
// sequence, or the end. ASCII, the common case, is skipped eight bytes at a time.
static size_t firstInvalidByte(const std::string &text, size_t from) {
    auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *at = bytes + from, *end = bytes + text.size();
    while (at < end) {
        if (*at < 0x80) {
            at++;
            while (end - at >= 8 && eightAscii(at)) at += 8;
        } else if (size_t length = sequenceLength(at, end)) {
            at += length;
        } else {
            break;
        }
    }
    return at - bytes;
}

// JSON text with each byte that is not part of a valid UTF-8 sequence written as the
// string characters \xhh. Such bytes stand only inside strings: picojson writes every
// other token in ASCII. Text that is valid already comes back as it is.
static std::string validUtf8(std::string text) {
    size_t bad = firstInvalidByte(text, 0);
    if (bad == text.size()) return text;
    static const char hex[] = "0123456789abcdef";
    std::string valid;
    valid.reserve(text.size() + 64);
    size_t done = 0;
    while (bad < text.size()) {
        unsigned char byte = text[bad];
        valid.append(text, done, bad - done);
        valid += {'\\', '\\', 'x', hex[byte >> 4], hex[byte & 15]};
        done = bad + 1;
        bad = firstInvalidByte(text, done);
    }
    valid.append(text, done, std::string::npos);
    return valid;
}

std::string Network::messageText(const picojson::value &message) {
    std::string text = message.serialize();
    return utf8Text.load(std::memory_order_relaxed) ? validUtf8(std::move(text)) : text;
}

// The compact JSON text of a message: `members` plus "op", keys in byte order.
static std::string makeMessage(const char *op, picojson::object members = {}) {
    members["op"] = picojson::value(op);
    return Network::messageText(picojson::value(std::move(members)));
}

static std::string promptMessage(const std::string &prompt) {
    return makeMessage("prompt", {{"prompt", picojson::value(prompt)}});
}

static std::string wdMessage(const std::string &wd) {
    return makeMessage("wd", {{"wd", picojson::value(wd)}});
}

static std::string initializedMessage() {
    return makeMessage("initialized", {{"ready", picojson::value(true)}});
}

static const char *outputTypeName(int type) {
    switch (type) {
    case 1: return "err";
    case 2: return "prompt";
    case 3: return "input";
    default: return "out";
    }
}

static std::string outputMessage(const std::vector<ROutput> &batch) {
    picojson::array records;
    for (auto &output : batch) {
        records.push_back(picojson::value(picojson::object{{"text", picojson::value(output.text)},
                                                           {"type", picojson::value(outputTypeName(output.type))}}));
    }
    return makeMessage("output", {{"output", picojson::value(std::move(records))}});
}

/* ---- Reports ---- */

// Writes a report on standard output in one call, so that lines that other threads write
// meanwhile (R's log) never cut into it: MinGW's printf writes piecemeal. A report reaches
// the log when it is made, like a log line.
static void report(const std::string &text) {
    Quolm::writeLog(text);
}

// How much of a bad packet, or of the line the parser failed in, a report quotes: a
// megabyte of bad input makes one short report, not a megabyte of log.
static constexpr size_t quotedBytes = 1024;

// `text` cut after `quotedBytes`, and then followed by `note`.
static std::string shortened(const std::string &text, const std::string &note) {
    if (text.size() <= quotedBytes) return text;
    return text.substr(0, quotedBytes) + note;
}

// A packet as reports quote it: up to its first zero byte, shortened, saying its length.
static std::string quoted(std::string_view packet) {
    size_t end = std::min(packet.find('\0'), quotedBytes + 1);
    return shortened(std::string(packet.substr(0, end)), fmt::sprintf("... (%zu bytes)", packet.size()));
}

static void reportParseError(const std::string &error, std::string_view packet) {
    report(fmt::sprintf("Error while parsing JSON entry: %s\nPacket is: %s\n", error, quoted(packet)));
}

/* ---- The socket library ---- */

#ifdef _WIN32
// WinSock: its own error codes (not errno), close and shutdown. Sockets raise no signal.
#define MSG_NOSIGNAL 0

static int lastSocketError() {
    return WSAGetLastError();
}

static bool interrupted() {
    return WSAGetLastError() == WSAEINTR;
}

// A send that times out leaves a WinSock socket unusable, and WinSock does not tell what
// the peer has acknowledged: a send that takes nothing for the whole stall limit fails,
// and what the system accepts for sending counts as taken by the peer.
static constexpr int sendTimeoutMilliseconds = 5000;

static bool timedOut() {
    return false;
}

static uint64_t unacknowledgedBytes(int) {
    return 0;
}

static void setSendTimeout(int sock, int milliseconds) {
    DWORD timeout = milliseconds;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
}

static void closeSocket(int sock) {
    closesocket(sock);
}

static void shutdownSending(int sock) {
    shutdown(sock, SD_SEND);
}

// The system's text for a socket library code, without its line end.
static std::string socketErrorText(int error) {
    char text[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    return length > 0 ? text : "Socket error " + std::to_string(error);
}

// WinSock starts once per process, before the first socket, and is never shut down.
static void startSocketLibrary() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) == 0) return;
    report("WSAStartup failed !\n");
    Quolm::endProcess(1);
}

// Windows lets SO_REUSEADDR take over a port that another program listens on; the
// exclusive option keeps the Unix meaning of a port in use (and TIME_WAIT never blocks a
// bind on Windows anyway).
static const int reuseOption = SO_EXCLUSIVEADDRUSE;

static bool isBroken(int error) {
    return error == WSAENOTSOCK || error == WSAEINVAL || error == WSAEFAULT || error == WSANOTINITIALISED;
}

static bool isExhausted(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS;
}

// Processes that R starts (system, shell) must not inherit the program's sockets: they
// would keep the port and the clients' connections open after the program has ended.
static int keepFromChildren(SOCKET sock) {
    if (sock != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(sock);
}
#else
static int lastSocketError() {
    return errno;
}

static bool interrupted() {
    return errno == EINTR;
}

// A send waits at most this long, so that its sender sees in time whether the peer
// still takes data (Progress).
static constexpr int sendTimeoutMilliseconds = 200;

static bool timedOut() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The bytes written to the connection that the peer has not acknowledged: they stay once
// the peer stops reading and its buffer is full, while the sending side's buffers still
// grow and take a little more now and then.
static uint64_t unacknowledgedBytes(int sock) {
    int bytes = 0;
#if defined(SIOCOUTQ)
    if (ioctl(sock, SIOCOUTQ, &bytes) < 0) bytes = 0;
#elif defined(SO_NWRITE)
    socklen_t length = sizeof bytes;
    if (getsockopt(sock, SOL_SOCKET, SO_NWRITE, &bytes, &length) < 0) bytes = 0;
#endif
    return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

static void setSendTimeout(int sock, int milliseconds) {
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

static void closeSocket(int sock) {
    close(sock);
}

static void shutdownSending(int sock) {
    shutdown(sock, SHUT_WR);
}

static std::string socketErrorText(int error) {
    return std::strerror(error);
}

static void startSocketLibrary() {}

static const int reuseOption = SO_REUSEADDR;

static bool isBroken(int error) {
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

static bool isExhausted(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Without the flags that make a socket close-on-exec at once (macOS), it is marked then.
#ifndef __linux__
static int keepFromChildren(int sock) {
    if (sock >= 0) fcntl(sock, F_SETFD, FD_CLOEXEC);
    return sock;
}
#endif
#endif

// The listener and every client's socket are kept from the processes that R starts
// (system, pipe) from the call that makes them: inheriting them, a process would keep
// the port bound and the clients' connections open after the program has ended.
#ifdef __linux__
static int openListener() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

static int acceptClient(int listener, sockaddr_in &address) {
    socklen_t length = sizeof address;
    return accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
}
#else
static int openListener() {
    return keepFromChildren(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

static int acceptClient(int listener, sockaddr_in &address) {
    socklen_t length = sizeof address;
    return keepFromChildren(accept(listener, reinterpret_cast<sockaddr *>(&address), &length));
}
#endif

/* ---- Sending ---- */

// A client that takes nothing for this long while messages wait for it is cut off. A
// client that reads, however slowly, is not.
static constexpr auto stallLimit = std::chrono::seconds(5);

// A client with this many bytes waiting is behind. While another client keeps up it is
// cut off at the next message; while every client is behind, console output waits.
static constexpr size_t queueLimit = 8 << 20;

// Output that does not yet count as delivered keeps at most this many bytes of messages,
// the most recent.
static constexpr size_t heldLimit = 4 << 20;

// Output counts as delivered once a connection it was written to is still open this long
// after: a probe that connects and closes at once leaves it to the next client.
static constexpr auto heldDelivered = std::chrono::seconds(1);

// Signalled under `stateLock` whenever a queue shrinks or the list changes.
static std::condition_variable &room = *new std::condition_variable();

using Guard = std::unique_lock<std::mutex>;
using Clock = std::chrono::steady_clock;

// What the peer has taken of the bytes written to its connection, and since when it has
// taken nothing more while bytes waited for it. The sender thread's own.
struct Progress {
    uint64_t written = 0;
    uint64_t taken = 0;
    bool waited = false;  // bytes waited for the peer at the last look
    Clock::time_point since = Clock::now();

    // False once the peer has taken nothing for `stallLimit` while bytes waited for it.
    bool goesOn(int sock) {
        uint64_t acknowledged = written - unacknowledgedBytes(sock);
        Clock::time_point now = Clock::now();
        if (acknowledged != taken || !waited) since = now;
        taken = acknowledged;
        waited = acknowledged != written;
        return now - since < stallLimit;
    }
};

// Sends all of `size` bytes, resuming after partial sends and send timeouts. False when
// the connection failed or the peer stalled. MSG_NOSIGNAL: a peer that has gone must not
// raise SIGPIPE.
static bool sendWhole(int sock, const char *bytes, size_t size, Progress &progress) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(sock, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            progress.written += static_cast<uint64_t>(n);
        } else if (n == 0 || !(interrupted() || timedOut())) {
            return false;
        }
        if (!progress.goesOn(sock)) return false;
    }
    return true;
}

static bool writeMessage(int sock, const Outgoing &message, Progress &progress) {
    return sendWhole(sock, message.length.data(), message.length.size(), progress) &&
           sendWhole(sock, message.text->data(), message.text->size(), progress);
}

static bool isOpen(const Client &client) {
    return !client.channel->closed;
}

static bool anyoneOpen() {
    return std::any_of(Network::clients.begin(), Network::clients.end(), isOpen);
}

/* ---- Output until it counts as delivered ---- */

// Under `stateLock`: the number of the last output message that the client had written a
// second ago or earlier (0 if none), which no longer needs to be remembered.
static uint64_t confirmedBy(ClientChannel &channel, Clock::time_point now) {
    uint64_t upTo = 0;
    auto &written = channel.written;
    while (!written.empty() && now - written.front().second >= heldDelivered) {
        upTo = written.front().first;
        written.pop_front();
    }
    return upTo;
}

// Under `stateLock`: output up to number `upTo` counts as delivered. A client holds every
// undelivered message older than one it was written, since its greeting sent them all:
// delivery is always of the oldest messages.
static void dropDelivered(uint64_t upTo) {
    auto &held = Network::bufferOut;
    while (!held.empty() && held.front().number <= upTo) {
        Network::heldBytes -= held.front().message->size();
        held.pop_front();
    }
    auto &leftOut = Network::heldLeftOut;
    while (!leftOut.empty() && leftOut.front().upTo <= upTo) leftOut.pop_front();
}

// Under `stateLock`: what the open clients had written a second ago counts as delivered.
// Called lazily, at broadcasts and joins; a client that leaves confirms at once (cutOff).
static void confirmDelivered() {
    Clock::time_point now = Clock::now();
    uint64_t upTo = 0;
    for (auto &client : Network::clients) {
        if (isOpen(client)) upTo = std::max(upTo, confirmedBy(*client.channel, now));
    }
    dropDelivered(upTo);
}

// Under `stateLock`: the oldest message leaves `bufferOut`, counted as left out. While no
// connection is open none can confirm part of the count, so it is kept as one.
static void leaveOutOldest() {
    auto &held = Network::bufferOut;
    auto &leftOut = Network::heldLeftOut;
    if (!leftOut.empty() && !anyoneOpen()) {
        leftOut.back().upTo = held.front().number;
        leftOut.back().textBytes += held.front().textBytes;
    } else {
        leftOut.push_back({held.front().number, held.front().textBytes});
    }
    Network::heldBytes -= held.front().message->size();
    held.pop_front();
}

// Under `stateLock`: appends the message, dropping the oldest past `heldLimit` (the
// newest stays, whatever its size).
static void holdOutput(HeldOutput output) {
    Network::heldBytes += output.message->size();
    Network::bufferOut.push_back(std::move(output));
    while (Network::heldBytes > heldLimit && Network::bufferOut.size() > 1) leaveOutOldest();
}

/* ---- Client queues ---- */

// Under `stateLock`: nothing more is queued for the client, and the output it had written a
// second ago counts as delivered. The sender ends after the message it is writing, so a
// client that leaves by itself sees its stream end between two messages.
static void stopSending(const Client &client) {
    ClientChannel &channel = *client.channel;
    if (channel.closed) return;
    dropDelivered(confirmedBy(channel, Clock::now()));
    channel.written.clear();
    channel.closed = true;
    channel.queue.clear();
    channel.queued = 0;
    channel.changed.notify_all();
    room.notify_all();
}

// Under `stateLock`: the client is sent nothing more, not even the rest of the message
// being written. Only the sending side is shut down: a send blocked on it fails, while the
// client's reader goes on until the client closes, so every request it sent is still
// handled. The socket stays open until both threads are done with it.
static void cutOff(const Client &client) {
    stopSending(client);
    shutdownSending(client.sock);
}

// Under `stateLock`.
static void enqueue(Client &client, Outgoing message) {
    ClientChannel &channel = *client.channel;
    if (channel.closed) return;
    channel.queued += message.size();
    channel.queue.push_back(std::move(message));
    channel.changed.notify_one();
}

// Counts what waits behind the message at the head, which is being written or is next: a
// single large message (a full description) makes no client behind by itself.
static bool behind(const Client &client) {
    const ClientChannel &channel = *client.channel;
    size_t head = channel.queue.empty() ? 0 : channel.queue.front().size();
    return channel.queued - head >= queueLimit;
}

// A client that is cut off or leaving keeps up with nothing.
static bool someoneKeepsUp() {
    auto keepsUp = [](const Client &c) { return isOpen(c) && !behind(c); };
    return std::any_of(Network::clients.begin(), Network::clients.end(), keepsUp);
}

// Under `stateLock`: the message goes into every queue, in the order of the calls. A client
// that is behind while another keeps up is cut off instead: it costs nobody else anything.
static void broadcast(const Outgoing &message) {
    bool cutBehind = someoneKeepsUp();
    for (auto &client : Network::clients) {
        if (cutBehind && behind(client)) cutOff(client);
        else enqueue(client, message);
    }
}

// Body of a client's sender thread: writes its queue to its socket, one message after
// another, until the connection is cut off or ends. The time of each write is taken
// before the lock: a second after it, the output counts as delivered.
static void *sendQueued(void *record) {
    std::unique_ptr<Client> client(static_cast<Client *>(record));
    ClientChannel &channel = *client->channel;
    Progress progress;
    Guard lock(Network::stateLock);
    for (;;) {
        channel.changed.wait(lock, [&] { return channel.closed || !channel.queue.empty(); });
        if (channel.closed) break;
        Outgoing message = channel.queue.front();
        lock.unlock();
        bool sent = writeMessage(client->sock, message, progress);
        Clock::time_point writtenAt = Clock::now();
        lock.lock();
        if (!sent) {
            cutOff(*client);
            break;
        }
        if (channel.closed) break;
        channel.queue.pop_front();
        channel.queued -= message.size();
        if (message.output != 0) channel.written.emplace_back(message.output, writtenAt);
        room.notify_all();
    }
    channel.senderDone = true;
    channel.changed.notify_all();
    return nullptr;
}

// The "interrupt" messages received so far, under `stateLock`: each ends the waits for room.
static unsigned interruptsSeen = 0;

// Under `stateLock`: while every open client is behind, waits until one catches up or is
// cut off or leaves, or an interrupt arrives (R must get to act on it; the message then
// goes out over the bound), as a program writing to a slow terminal waits.
static void waitForRoom(Guard &lock) {
    unsigned interrupts = interruptsSeen;
    room.wait(lock, [&] { return !anyoneOpen() || someoneKeepsUp() || interruptsSeen != interrupts; });
}

// Any thread: ends the waits for room (see waitForRoom).
static void endWaitsForRoom() {
    Lock hold(Network::stateLock);
    interruptsSeen++;
    room.notify_all();
}

// Every message waits for room: what R's thread sends (listings, results, reports of
// lines) is bounded like its console output.
void Network::SendToAll(std::string message) {
    auto text = std::make_shared<const std::string>(std::move(message));
    Guard lock(stateLock);
    waitForRoom(lock);
    confirmDelivered();
    broadcast(Outgoing{std::move(text), "", 0});
}

// Under `stateLock`: queues a message in the greeting framing, sharing its text.
static void enqueueFramed(Client &client, std::shared_ptr<const std::string> text, uint64_t output) {
    std::string length = std::to_string(text->size());
    enqueue(client, Outgoing{std::move(text), std::move(length), output});
}

void Network::SendToSocket(Client &client, const std::string &message) {
    enqueueFramed(client, std::make_shared<const std::string>(message), 0);
}

static void sendMessage(const char *op, picojson::object members) {
    Network::SendToAll(makeMessage(op, std::move(members)));
}

void Network::sendInitialized() {
    SendToAll(initializedMessage());
}

void Network::sendBusy(bool busy) {
    sendMessage("busy", {{"busy", picojson::value(busy)}});
}

static size_t textBytes(const std::vector<ROutput> &batch) {
    size_t bytes = 0;
    for (auto &output : batch) bytes += output.text.size();
    return bytes;
}

// Every output message is held until it counts as delivered, and sent to the open clients
// in the same step, under the lock that a joining client takes the held messages under:
// a joiner gets each message once, in its greeting or as a broadcast. While every open
// client is behind, the console-output thread waits here, and R's console writes wait in
// turn once its buffer is full: memory stays bounded.
void Network::sendOutput(std::vector<ROutput> &batch) {
    auto text = std::make_shared<const std::string>(outputMessage(batch));
    Guard lock(stateLock);
    waitForRoom(lock);
    confirmDelivered();
    uint64_t number = ++outputCount;
    holdOutput(HeldOutput{text, textBytes(batch), number});
    broadcast(Outgoing{std::move(text), "", number});
}

// Descriptions are taken over rather than copied: a full description can hold millions
// of elements, and the listing is sent at every prompt.
void Network::sendEnvironmentList(const std::string &environment, picojson::value &content) {
    picojson::object members{{"environment", picojson::value(environment)}};
    members["content"].swap(content);
    sendMessage("environment-content", std::move(members));
}

void Network::sendExprResult(const std::string &id, picojson::value &result) {
    picojson::object members{{"id", picojson::value(id)}};
    members["result"].swap(result);
    sendMessage("expression-result", std::move(members));
}

void Network::sendURL(const std::string &url) {
    sendMessage("url", {{"url", picojson::value(url)}});
}

void Network::sendInspect(const std::string &expr, bool complex) {
    sendMessage("inspect", {{"complex", picojson::value(complex)}, {"expr", picojson::value(expr)}});
}

void Network::setPrompt(const std::string &prompt) {
    {
        Lock hold(stateLock);
        if (prompt == lastPrompt) return;
        lastPrompt = prompt;
    }
    sendPrompt();
}

void Network::sendPrompt() {
    std::string text;
    {
        Lock hold(stateLock);
        text = promptMessage(lastPrompt);
    }
    SendToAll(std::move(text));
}

void Network::sendCommandExecuting(const std::string &command) {
    sendMessage("executing", {{"command", picojson::value(command)}});
}

// The JSON library refuses numbers that are not finite; callers pass a measured time.
void Network::sendCommandExecuted(const std::string &command, bool error, double time) {
    if (!std::isfinite(time)) time = 0;
    sendMessage("executed", {{"command", picojson::value(command)},
                             {"error", picojson::value(error)},
                             {"time", picojson::value(time)}});
}

// The current directory as getcwd gives it, or "" when it cannot be read.
static std::string currentDirectory() {
    char buffer[FILENAME_MAX] = {};
    if (getcwd(buffer, sizeof buffer) == nullptr) return "";
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// A directory that cannot be read is not reported: "wd" always carries a directory.
void Network::setWD() {
    std::string wd = currentDirectory();
    std::string text;
    {
        Lock hold(stateLock);
        if (wd.empty() || wd == lastWD) return;
        lastWD = wd;
        text = wdMessage(lastWD);
    }
    SendToAll(std::move(text));
}

/* ---- Incoming values ---- */

// The member's string, or null when it is missing or not a string.
static const std::string *stringMember(const picojson::object &members, const char *key) {
    auto found = members.find(key);
    if (found == members.end() || !found->second.is<std::string>()) return nullptr;
    return &found->second.get<std::string>();
}

static void runOp(const std::string &op, const picojson::object &members) {
    if (op == "C_input") {
        if (auto value = stringMember(members, "value")) RInstance::cmdAddInput(*value);
    } else if (op == "C_listEnv") {
        if (auto env = stringMember(members, "env")) RInstance::cmdAddListEnv(*env);
    } else if (op == "C_expr" || op == "excerpt") {
        auto id = stringMember(members, "id");
        auto expr = stringMember(members, "expr");
        if (id && expr) RInstance::cmdAddExpr(*id, *expr, op == "excerpt");
    } else if (op == "interrupt") {
        RInstance::cmdInterrupt();
        endWaitsForRoom();
    }
}

// picojson's parsing, except that a number beyond a double's range reads as null:
// picojson's own context throws for it, which would end the process.
class FiniteNumbers : public picojson::default_parse_context {
public:
    using default_parse_context::default_parse_context;
    bool set_number(double f) {
        *out_ = std::isfinite(f) ? picojson::value(f) : picojson::value();
        return true;
    }
    template <typename Iter>
    bool parse_array_item(picojson::input<Iter> &in, size_t) {
        picojson::array &items = out_->get<picojson::array>();
        items.push_back(picojson::value());
        FiniteNumbers item(&items.back(), depths_);
        return picojson::_parse(item, in);
    }
    template <typename Iter>
    bool parse_object_item(picojson::input<Iter> &in, const std::string &key) {
        FiniteNumbers member(&out_->get<picojson::object>()[key], depths_);
        return picojson::_parse(member, in);
    }
};

// Parses one JSON value; returns picojson's error text, or "". The text quotes the rest
// of the line where parsing failed; it is cut here as reports cut it, since that line can
// be a megabyte long.
static std::string parseValue(std::string_view text, picojson::value &into) {
    FiniteNumbers context(&into);
    picojson::input<const char *> in(text.data(), text.data() + text.size());
    if (picojson::_parse(context, in)) return "";
    std::string line;  // its rest (not named "near": a macro in Windows' headers)
    for (int c; line.size() <= quotedBytes && (c = in.getc()) != -1 && c != '\n';) {
        if (c >= ' ') line.push_back(static_cast<char>(c));
    }
    return fmt::sprintf("syntax error at line %d near: %s", in.line(), shortened(line, "..."));
}

std::string Network::receivePacket(std::string_view packet) {
    picojson::value message;
    std::string error = parseValue(packet, message);
    if (!error.empty()) return error;
    if (!message.is<picojson::object>()) {
        report(fmt::sprintf("JSON is not an object: %s\n", quoted(packet)));
        return "";
    }
    auto &members = message.get<picojson::object>();
    auto op = members.find("op");
    if (op == members.end()) {
        report(fmt::sprintf("JSON does not have an op code: %s\n", quoted(packet)));
    } else if (op->second.is<std::string>()) {
        runOp(op->second.get<std::string>(), members);
    }
    return "";
}

/* ---- Incoming stream ---- */

void PacketStream::feed(const char *bytes, size_t count) {
    pending.append(bytes, count);
    while (pos < pending.size()) {
        switch (state) {
        case State::Between: scanBetween(pending[pos]); break;
        case State::Nested: scanNested(); break;
        case State::Number: scanNumber(pending[pos]); break;
        case State::Literal: scanLiteral(pending[pos]); break;
        case State::Junk: scanJunk(); break;
        }
    }
    compact();
}

void PacketStream::finish() {
    if (state == State::Junk) reportJunk();
    state = State::Between;
    pending.clear();
    start = pos = 0;
}

void PacketStream::scanBetween(char c) {
    start = pos++;
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\0': return;
    case '{': case '[': return startNested(1, false);
    case '"': return startNested(0, true);
    case 't': return startLiteral("rue");
    case 'f': return startLiteral("alse");
    case 'n': return startLiteral("ull");
    default:
        state = (c == '-' || (c >= '0' && c <= '9')) ? State::Number : State::Junk;
    }
}

void PacketStream::startNested(size_t openBrackets, bool openString) {
    state = State::Nested;
    depth = openBrackets;
    inString = openString;
    escaped = false;
}

void PacketStream::startLiteral(const char *rest) {
    state = State::Literal;
    literal = rest;
}

// Objects, arrays and strings: brackets are counted outside strings. The bytes inside a
// string are skipped in a tight loop, since long console lines are the common case. A
// raw control byte cannot stand in a JSON string: it ends the value as bad, so that a
// string that never closes costs at most its own line.
void PacketStream::scanNested() {
    const char *bytes = pending.data();
    size_t end = pending.size();
    while (pos < end) {
        unsigned char c = static_cast<unsigned char>(bytes[pos++]);
        if (inString) {
            if (c < 0x20) {
                state = State::Junk;
                return checkLimit();
            }
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            else continue;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            depth--;
        }
        if (!inString && depth == 0) return completeValue();
    }
    checkLimit();
}

static bool continuesNumber(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// A number ends at the first byte that cannot continue it; that byte is scanned next.
void PacketStream::scanNumber(char c) {
    if (!continuesNumber(c)) return completeValue();
    pos++;
    checkLimit();
}

// A literal ends when it is spelt out or at the first byte that differs from it.
void PacketStream::scanLiteral(char c) {
    if (c != *literal) return completeValue();
    pos++;
    if (*++literal == '\0') completeValue();
}

// Skips to the next "{", where scanning resumes.
void PacketStream::scanJunk() {
    const void *brace = std::memchr(pending.data() + pos, '{', pending.size() - pos);
    if (brace == nullptr) {
        pos = pending.size();
        return checkLimit();
    }
    pos = static_cast<const char *>(brace) - pending.data();
    checkLimit();
    reportJunk();
}

void PacketStream::checkLimit() {
    if (discarding || pos - start <= limit) return;
    report(fmt::sprintf("Error while parsing JSON entry: message larger than %zu bytes\n", limit));
    discarding = true;
}

// Dispatches the value from `start` to `pos`. An object, array or string that does not
// parse is reported and skipped whole; a bad number or literal runs on as junk.
void PacketStream::completeValue() {
    checkLimit();
    State scanned = state;
    state = State::Between;
    if (discarding) {
        discarding = false;
        return;
    }
    std::string_view packet(pending.data() + start, pos - start);
    std::string error = Network::receivePacket(packet);
    if (error.empty()) return;
    if (scanned == State::Nested) return reportParseError(error, packet);
    state = State::Junk;
}

// Bad bytes from `start` to `pos`, with the parser's text for them.
void PacketStream::reportJunk() {
    state = State::Between;
    if (discarding) {
        discarding = false;
        return;
    }
    std::string_view packet(pending.data() + start, pos - start);
    picojson::value ignored;
    reportParseError(parseValue(packet, ignored), packet);
}

// Drops the bytes that are done with; a value or junk in progress stays, unless it is
// being discarded. Each kept byte moves at most once per value.
void PacketStream::compact() {
    size_t keep = (state == State::Between || discarding) ? pos : start;
    pending.erase(0, keep);
    pos -= keep;
    start = keep > start ? 0 : start - keep;
    if (pending.empty() && pending.capacity() > (1 << 20)) std::string().swap(pending);
}

/* ---- Listener and client connections ---- */

// Before R runs, the texts follow the locale that R will take from the environment, so
// that a greeting made before R's first console write is valid UTF-8 like every later message.
Network::Network() {
#ifndef _WIN32
    if (locale_t environment = newlocale(LC_CTYPE_MASK, "", nullptr)) {
        utf8Text = strcasecmp(nl_langinfo_l(CODESET, environment), "UTF-8") == 0;
        freelocale(environment);
    }
#endif
}

int Network::init(int port) {
    std::string wd = getWD();
    {
        Lock hold(stateLock);
        lastWD = wd;
    }
    if (startServer(port) < 0) {
        report("Error during server startup. Please consult debug log for details.\n");
        Quolm::endProcess(-1);
    }
    acceptClients();
    return 0;
}

// The system's largest backlog, so that a burst of connections never waits for the
// kernel's retry. Linux caps the backlog at net.core.somaxconn, which may exceed SOMAXCONN.
static int listenBacklog() {
    int backlog = SOMAXCONN;
#ifdef __linux__
    if (FILE *limit = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int system = 0;
        if (std::fscanf(limit, "%d", &system) == 1 && system > backlog) backlog = system;
        std::fclose(limit);
    }
#endif
    return backlog;
}

// The socket stays open on failure: the caller ends the process.
int Network::startServer(int port) {
    auto failed = [this](const char *call, int result) {
        report(fmt::sprintf("Error calling %s(): %s\n", call, GetLastErrorAsString().c_str()));
        return result;
    };
    startSocketLibrary();
    sock = openListener();
    if (sock < 0) return failed("socket", -1);
    int reuse = 1;
    if (setsockopt(sock, SOL_SOCKET, reuseOption, reinterpret_cast<const char *>(&reuse), sizeof reuse) < 0)
        return failed("setsockopt", -1);
    serverAddr = sockaddr_in{};
    serverAddr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &serverAddr.sin_addr);
    serverAddr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<sockaddr *>(&serverAddr), sizeof serverAddr) < 0) return failed("bind", -2);
    if (listen(sock, listenBacklog()) < 0) return failed("listen", -3);
    return 0;
}

// What a failed accept means: the listener is broken, or the failure passes (after a
// pause while descriptors or memory are exhausted, so that the loop does not spin).
enum class AcceptFailure { Broken, Exhausted, Passing };

// Any other failure passes: a connection aborted before it was taken, an interrupted
// call, a network error.
static AcceptFailure classifyAcceptFailure(int error) {
    if (isBroken(error)) return AcceptFailure::Broken;
    if (isExhausted(error)) return AcceptFailure::Exhausted;
    return AcceptFailure::Passing;
}

static void configureClientSocket(int sock) {
    // Messages are small and each must leave at once: without this, a front end's
    // delayed acknowledgement holds the next message back by tens of milliseconds.
    int noDelay = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
    setSendTimeout(sock, sendTimeoutMilliseconds);
}

// Accepting fails on every retry while descriptors or memory stay exhausted: the failure
// is reported when it starts (or changes) and once more when accepting works again, not
// on each retry.
void Network::acceptClients() {
    int exhaustedBy = 0;  // the error accepting fails with while exhausted, or 0
    for (;;) {
        int client = acceptClient(sock, clientAddr);
        if (client >= 0) {
            if (exhaustedBy != 0) Quolm::errorLine("Accepting connections works again.");
            exhaustedBy = 0;
            configureClientSocket(client);
            auto *record = new Client();
            record->sock = client;
            record->channel = std::make_shared<ClientChannel>();
            Thread thread;  // the thread is detached: the handle is done with once it runs
            if (thread.Create(HandleClient, record) != 0) {
                closeSocket(client);
                delete record;
            }
            continue;
        }
        int error = lastSocketError();
        AcceptFailure failure = classifyAcceptFailure(error);
        if (failure != AcceptFailure::Exhausted) {
            Quolm::errorLine(socketErrorText(error));
            if (failure == AcceptFailure::Broken) Quolm::endProcess(-3);
            continue;
        }
        if (error != exhaustedBy) Quolm::errorLine(socketErrorText(error));
        exhaustedBy = error;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Plain text, so that any front end shows it: how much held output was left out.
static std::string leftOutMessage(size_t bytes) {
    return outputMessage({ROutput{fmt::sprintf("[... %zu bytes of output left out ...]\n", bytes), 1}});
}

// Under `stateLock`: the greeting sends every output message that does not yet count as
// delivered, oldest first, after a note of what the bound left out of them.
static void greetWithHeldOutput(Client &client) {
    auto &leftOut = Network::heldLeftOut;
    if (!leftOut.empty()) {
        size_t bytes = 0;
        for (auto &output : leftOut) bytes += output.textBytes;
        enqueueFramed(client, std::make_shared<const std::string>(leftOutMessage(bytes)), leftOut.back().upTo);
    }
    for (auto &held : Network::bufferOut) enqueueFramed(client, held.message, held.number);
}

// Enters the client into the list and queues its greeting in the same step, so that
// broadcasts follow it. Prompt, directory, the undelivered output and the ready state are
// read then.
static void joinAndGreet(Client &client) {
    Lock hold(Network::stateLock);
    confirmDelivered();
    client.id = Network::nextClientId++;
    Network::clients.push_back(client);
    Network::SendToSocket(client, promptMessage(Network::lastPrompt));
    Network::SendToSocket(client, wdMessage(Network::lastWD));
    greetWithHeldOutput(client);
    if (RInstance::initialized) Network::SendToSocket(client, initializedMessage());
    room.notify_all();
}

// The client's own thread that writes its queue.
static bool startSender(const Client &client) {
    Thread thread;
    auto *record = new Client(client);
    if (thread.Create(sendQueued, record) == 0) return true;
    delete record;
    return false;
}

// Reads 8096 bytes at a time until the peer closes or the read fails.
static void readPackets(int sock) {
    PacketStream stream;
    char buffer[8096];
    for (;;) {
        ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) break;
        stream.feed(buffer, static_cast<size_t>(n));
    }
    stream.finish();
}

// Once the sender thread is done with the socket, leaves the list and closes the socket.
static void leave(Client &client, bool senderStarted) {
    Guard lock(Network::stateLock);
    stopSending(client);
    if (senderStarted) client.channel->changed.wait(lock, [&] { return client.channel->senderDone; });
    int index = Network::FindClientIndex(&client);
    if (index >= 0) Network::clients.erase(Network::clients.begin() + index);
    room.notify_all();
    lock.unlock();
    closeSocket(client.sock);
}

void *Network::HandleClient(void *record) {
    std::unique_ptr<Client> client(static_cast<Client *>(record));
    joinAndGreet(*client);
    bool senderStarted = startSender(*client);
    if (senderStarted) readPackets(client->sock);
    leave(*client, senderStarted);
    return nullptr;
}

int Network::FindClientIndex(Client *record) {
    for (size_t i = 0; i < clients.size(); i++) {
        if (clients[i].id == record->id) return static_cast<int>(i);
    }
    Quolm::errorLine("Client id not found.");
    return -1;
}

std::string Network::GetLastErrorAsString() {
    return std::to_string(lastSocketError());
}

std::string Network::getWD() {
    return currentDirectory();
}
