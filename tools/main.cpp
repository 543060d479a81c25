// pxipc-client: a product-side client for trying a running server by hand.
//
//   pxipc-client list
//   pxipc-client [options] request NAME [BODY]
//   pxipc-client [options] poll [COUNT]
//
// Options: --server NAME (the server's name in the registry of running servers) or --port N
// (connect to that port directly), --session ID, --handshake (hand-shake first and use the session id it
// returns), --product NAME (product name of the handshake), --key FILE (signing key, default
// $PXIPC_SIGNING_KEY or the shipped config/pxipc-product-signing-key.pem), --timestamp T
// (seconds since 1970, default now), --no-reply (send without asking for a reply).
// BODY is JSON text. Replies are printed as they arrive. Events are broadcast by the event
// server, so poll with --server naming the event server.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_text.h"
#include "ipc/message_header.h"
#include "product_client.h"
#include "request_signer.h"

namespace {

using namespace PxIpcClient;

struct Options {
    std::string server;
    std::optional<uint16_t> port;
    std::string sessionId;
    bool handshake = false;
    bool wantsReply = true;
    std::string productName = "PxIpcClient";
    std::string keyPath = RequestSigner::DefaultKeyPath();
    std::optional<int64_t> timestamp;
    std::vector<std::string> command;
};

int Usage() {
    std::cerr << "usage: pxipc-client list\n"
                 "       pxipc-client [options] request NAME [BODY]\n"
                 "       pxipc-client [options] poll [COUNT]\n"
                 "options: --server NAME --port N --session ID --handshake --product NAME\n"
                 "         --key FILE --timestamp T --no-reply\n";
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--server" && (v = value())) options.server = v;
        else if (arg == "--port" && (v = value())) options.port = static_cast<uint16_t>(std::stoul(v));
        else if (arg == "--session" && (v = value())) options.sessionId = v;
        else if (arg == "--product" && (v = value())) options.productName = v;
        else if (arg == "--key" && (v = value())) options.keyPath = v;
        else if (arg == "--timestamp" && (v = value())) options.timestamp = std::stoll(v);
        else if (arg == "--handshake") options.handshake = true;
        else if (arg == "--no-reply") options.wantsReply = false;
        else if (arg.rfind("--", 0) == 0) return false;
        else options.command.push_back(arg);
    }
    return !options.command.empty();
}

int List() {
    for (const ServerRecord& record : ReadRegistry()) {
        std::printf("%s port %u pid %llu process %s executable %s last request %llu\n",
                    record.ServerName().c_str(), record.port,
                    static_cast<unsigned long long>(record.processId), record.ProcessName().c_str(),
                    record.ExecutablePath().c_str(),
                    static_cast<unsigned long long>(record.lastRequestTime));
    }
    return 0;
}

// Flushed at once, so that a pipe shows each reply or event while the client still waits.
void Print(const Frame& frame) {
    std::printf("flag %u, %zu bytes\n%s\n", frame.flag, frame.message.size(), frame.message.c_str());
    std::fflush(stdout);
}

// Sends one request; with a reply wanted, prints it and hands it back.
bool Send(FrameConnection& connection, const Options& options, const RequestSigner* signer,
          const std::string& name, const Json::Value& body, Frame& reply) {
    const std::string request = BuildRequest(name, options.sessionId, body,
                                             options.timestamp.value_or(NowSeconds()), signer);
    std::string error;
    const bool ok = options.wantsReply
                        ? connection.RoundTrip(request, reply, error)
                        : connection.Send(request, 0, error);
    if (!ok) {
        std::cerr << "pxipc-client: " << name << ": " << error << "\n";
        return false;
    }
    if (options.wantsReply) Print(reply);
    return true;
}

int Run(Options& options) {
    const std::string& verb = options.command[0];
    if (verb == "list") return List();
    if (verb != "request" && verb != "poll") return Usage();
    if (verb == "request" && options.command.size() < 2) return Usage();

    uint16_t port = 0;
    if (options.port) {
        port = *options.port;
    } else if (options.server.empty()) {
        return Usage();
    } else if (auto record = FindServer(options.server)) {
        port = static_cast<uint16_t>(record->port);
    } else {
        std::cerr << "pxipc-client: no running server named \"" << options.server << "\"\n";
        return 1;
    }

    std::string error;
    std::unique_ptr<RequestSigner> signer = RequestSigner::FromPemFile(options.keyPath, error);
    if (!signer) std::cerr << "pxipc-client: " << error << "; signed requests go unsigned\n";

    FrameConnection connection;
    if (!connection.Connect(port, error)) {
        std::cerr << "pxipc-client: " << error << "\n";
        return 1;
    }
    Frame reply;
    if (options.handshake) {
        ProductIdentity identity;
        identity.productName = options.productName;
        Options handshake = options;
        handshake.wantsReply = true;
        if (!Send(connection, handshake, signer.get(), "Handshake", HandshakeBody(identity), reply)) return 1;
        Json::Value answer;
        if (Corvanta::PellixServices::ParseJson(reply.message, answer) && answer.isObject() &&
            answer["Body"].isObject() && answer["Body"]["SessionId"].isString()) {
            options.sessionId = answer["Body"]["SessionId"].asString();
        }
    }

    if (verb == "request") {
        Json::Value body;
        if (options.command.size() > 2 && !Corvanta::PellixServices::ParseJson(options.command[2], body)) {
            std::cerr << "pxipc-client: the body is not JSON\n";
            return 2;
        }
        return Send(connection, options, signer.get(), options.command[1], body, reply) ? 0 : 1;
    }

    const int count = options.command.size() > 1 ? std::atoi(options.command[1].c_str()) : 1;
    for (int i = 0; i < count; ++i) {
        if (!connection.PollEvent(reply, error)) {
            std::cerr << "pxipc-client: poll: " << error << "\n";
            return 1;
        }
        if (reply.flag == Corvanta::Ipc::kFlagNoEvent) {
            std::printf("no event\n");
            std::fflush(stdout);
        } else {
            Print(reply);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!ParseOptions(argc, argv, options)) return Usage();
        return Run(options);
    } catch (const std::exception& e) {
        std::cerr << "pxipc-client: " << e.what() << "\n";
        return 1;
    }
}
