#include "network.h"

std::vector<Client> Network::clients;
std::vector<std::string> Network::bufferOut;
std::string Network::lastPrompt;
std::string Network::lastWD;

// Minimal forms until the server lands.
Network::Network() {}
int Network::init(int) { return 0; }
int Network::startServer(int) { return 0; }
void *Network::HandleClient(void *) { return nullptr; }
int Network::FindClientIndex(Client *) { return -1; }
std::string Network::GetLastErrorAsString() { return ""; }
std::string Network::getWD() { return ""; }
void Network::receivePacket(const std::string &) {}
void Network::SendToAll(const char *) {}
void Network::SendToSocket(int, const char *) {}
void Network::sendInitialized() {}
void Network::sendBusy(bool) {}
void Network::sendOutput(std::vector<ROutput> &) {}
void Network::sendEnvironmentList(const std::string &, picojson::value &) {}
void Network::sendExprResult(const std::string &, picojson::value &) {}
void Network::sendURL(const std::string &) {}
void Network::sendInspect(const std::string &, bool) {}
void Network::setPrompt(const std::string &) {}
void Network::sendPrompt() {}
void Network::sendCommandExecuting(const std::string &) {}
void Network::sendCommandExecuted(const std::string &, bool, double) {}
void Network::setWD() {}
