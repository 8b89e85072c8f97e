#pragma once
#include "r.h"

#include <picojson.h>
#include <netinet/in.h>

#include <string>
#include <vector>

// One connected front end.
struct Client {
    int id;
    int sock;
};

// The TCP server on 127.0.0.1: the listener, one thread per client, and every
// outgoing message. Senders may be called from any thread.
class Network {
public:
    Network();

    // ---- Listener (network thread) ----
    int init(int port);              // never returns
    int startServer(int port);       // 0, or -1, -2, -3
    static void *HandleClient(void *record);
    static int FindClientIndex(Client *record);
    std::string GetLastErrorAsString();
    std::string getWD();

    // ---- Incoming ----
    static void receivePacket(const std::string &packet);

    // ---- Outgoing ----
    static void SendToAll(const char *message);
    static void SendToSocket(int sock, const char *message);
    static void sendInitialized();
    static void sendBusy(bool busy);
    static void sendOutput(std::vector<ROutput> &batch);
    static void sendEnvironmentList(const std::string &environment, picojson::value &content);
    static void sendExprResult(const std::string &id, picojson::value &result);
    static void sendURL(const std::string &url);
    static void sendInspect(const std::string &expr, bool complex);
    static void setPrompt(const std::string &prompt);
    static void sendPrompt();
    static void sendCommandExecuting(const std::string &command);
    static void sendCommandExecuted(const std::string &command, bool error, double time);
    static void setWD();

    static std::vector<Client> clients;
    static std::vector<std::string> bufferOut;
    static std::string lastPrompt;
    static std::string lastWD;

    int sock = -1;
    sockaddr_in serverAddr{};
    sockaddr_in clientAddr{};
};
