// pxipc-client: a product-side client for trying a running server by hand. kUsage below says
// what it does; the exit codes let a script tell a refusal from a server that cannot be reached.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_text.h"
#include "product_client.h"
#include "registry/shared_dir.h"
#include "request_signer.h"
#include "sso/message_codec.h"
#include "transport/message_header.h"

namespace {

using namespace PxIpcClient;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no server, no connection, no reply in time
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;  // the server answered, and refused or said Result false

// A Login may wait for the user; a poll of the event server waits 10 s for an event.
constexpr int kDefaultTimeoutSeconds = 60;
// The event server holds a poll up to 10 s for an event; the request server has none and
// answers at once. A "no event" much sooner than that came from the request server.
constexpr auto kSoonerThanAnEventWait = std::chrono::seconds(5);
// The identity core's answer to a request name it does not know.
constexpr int kUnknownRequestStatus = 3071;

const char* const kUsage =
    "usage: pxipc-client list\n"
    "       pxipc-client [options] request NAME [BODY]\n"
    "       pxipc-client [options] poll [COUNT]\n"
    "\n"
    "  list            the servers of the registry of running servers whose process still runs\n"
    "  request NAME    sends the request NAME with the JSON text BODY and prints the reply\n"
    "  poll [COUNT]    polls the event server COUNT times (default 1) and prints each event\n"
    "\n"
    "options:\n"
    "  --server NAME       the server's name in the registry (PxSSOServer for requests,\n"
    "                      PxSSOEventServer for events, as pxipc-host names them by default)\n"
    "  --port N            connect to 127.0.0.1:N instead of looking the server up\n"
    "  --handshake         hand-shake first and use the session id that it returns\n"
    "  --session ID        the session id of the requests (default: none)\n"
    "  --product NAME      the product name of the handshake (default PxIpcClient)\n"
    "  --key FILE          the private key that signs requests (default $PXIPC_SIGNING_KEY,\n"
    "                      else the shipped config/pxipc-product-signing-key.pem)\n"
    "  --timestamp T       the requests' timestamp, seconds since 1970 (default: now)\n"
    "  --no-reply          send the request without asking for a reply\n"
    "  --timeout SECONDS   give up on a reply after this long (default 60; 0 waits for ever)\n"
    "  --help              this text\n"
    "\n"
    "exit codes: 0 done; 1 no such server, no connection or no reply in time; 2 bad usage;\n"
    "3 the server refused the request or answered it with Result false.\n";

struct Options {
    std::string server;
    std::optional<uint16_t> port;
    std::string sessionId;
    bool handshake = false;
    bool wantsReply = true;
    bool help = false;
    std::string productName = "PxIpcClient";
    std::string keyPath = RequestSigner::DefaultKeyPath();
    std::optional<int64_t> timestamp;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    std::vector<std::string> command;
};

int Usage(const std::string& problem) {
    std::cerr << "pxipc-client: " << problem << "\n" << kUsage;
    return kExitUsage;
}

// Prints one line on standard error and answers `code`.
int Fail(int code, const std::string& line) {
    std::cerr << "pxipc-client: " << line << "\n";
    return code;
}

// The options, or the reason they cannot be used.
std::optional<std::string> ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto number = [&](long long low, long long high) -> std::optional<long long> {
            if (i + 1 >= argc) return std::nullopt;
            const std::string text = argv[++i];
            size_t used = 0;
            try {
                const long long value = std::stoll(text, &used);
                if (used == text.size() && value >= low && value <= high) return value;
            } catch (const std::exception&) {
            }
            return std::nullopt;
        };
        const auto text = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        std::optional<long long> n;
        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--server" && (v = text()))
            options.server = v;
        else if (arg == "--session" && (v = text()))
            options.sessionId = v;
        else if (arg == "--product" && (v = text()))
            options.productName = v;
        else if (arg == "--key" && (v = text()))
            options.keyPath = v;
        else if (arg == "--port" && (n = number(1, 65535)))
            options.port = static_cast<uint16_t>(*n);
        else if (arg == "--timestamp" && (n = number(INT64_MIN, INT64_MAX)))
            options.timestamp = *n;
        else if (arg == "--timeout" && (n = number(0, 24 * 3600)))
            options.timeoutSeconds = static_cast<int>(*n);
        else if (arg == "--handshake")
            options.handshake = true;
        else if (arg == "--no-reply")
            options.wantsReply = false;
        else if (arg.rfind("--", 0) == 0) {
            const bool known = arg == "--server" || arg == "--session" || arg == "--product" || arg == "--key" ||
                               arg == "--port" || arg == "--timestamp" || arg == "--timeout";
            return known ? "bad or missing value after " + arg : "unknown option " + arg;
        } else
            options.command.push_back(arg);
    }
    if (options.help) return std::nullopt;
    if (options.command.empty()) return std::string("no command");
    const std::string& verb = options.command[0];
    if (verb != "list" && verb != "request" && verb != "poll") return "unknown command " + verb;
    if (verb == "request" && options.command.size() < 2) return std::string("request needs a NAME");
    if (verb == "poll" && options.command.size() > 1 &&
        (options.command[1].empty() || options.command[1].find_first_not_of("0123456789") != std::string::npos ||
         options.command[1].size() > 6)) {
        return "poll COUNT must be a number";
    }
    if (verb != "list" && !options.port && options.server.empty()) return verb + " needs --server NAME or --port N";
    return std::nullopt;
}

std::string RegistryFile() {
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    return dir + "/" + Corvanta::Ipc::IpcServerInfoSharedMemory::kRegistryName;
}

// The registry as products see it: records of processes that have ended are left out.
int List() {
    size_t ended = 0;
    size_t listed = 0;
    for (const ServerRecord& record : ReadRegistry()) {
        if (!record.ProcessMayRun()) {
            ++ended;
            continue;
        }
        ++listed;
        std::printf("%s port %u pid %llu process %s executable %s last request %s\n", record.ServerName().c_str(),
                    record.port, static_cast<unsigned long long>(record.processId), record.ProcessName().c_str(),
                    record.ExecutablePath().c_str(),
                    Corvanta::Ipc::FormatUtcTime(static_cast<int64_t>(record.lastRequestTime)).c_str());
    }
    std::fflush(stdout);
    if (ended > 0) {
        std::cerr << "pxipc-client: left out " << ended << " record(s) of processes that have ended\n";
    }
    if (listed == 0) {
        const std::string file = RegistryFile();
        std::error_code ec;
        return Fail(kExitFailed, std::filesystem::exists(file, ec) ? "no running server in " + file
                                                                   : "no registry of running servers at " + file);
    }
    return kExitOk;
}

// Flushed at once, so that a pipe shows each reply or event while the client still waits.
void Print(const Frame& frame) {
    std::printf("flag %u, %zu bytes\n%s\n", frame.flag, frame.message.size(), frame.message.c_str());
    std::fflush(stdout);
}

// What an answer says in words when it is no success; nothing when it is one.
std::optional<std::string> Refusal(const std::string& name, const std::string& reply) {
    if (reply.empty()) {
        if (Corvanta::PellixServices::IsSignedRequest(name)) {
            return "the server refused the " + name +
                   ": the signature did not verify, or the key is not the product key, or the timestamp is"
                   " more than a minute from the server's clock";
        }
        return "the server gave no answer to " + name +
               ": the request could not be read, its timestamp is more than a minute from the server's clock,"
               " or this is the event server";
    }
    Json::Value answer;
    if (!Corvanta::PellixServices::ParseJson(reply, answer) || !answer.isObject()) {
        return "the server's answer to " + name + " is not JSON";
    }
    if (answer["Result"].isBool() && answer["Result"].asBool()) return std::nullopt;
    const Json::Value& body = answer["Body"];
    if (body.isObject() && body["status"].isIntegral() && body["status"].asInt() == kUnknownRequestStatus) {
        return "the server does not know the request " + name;
    }
    std::string why;
    if (body.isObject() && body["ErrorMessage"].isString()) {
        why = ": " + body["ErrorMessage"].asString();
    } else if (body.isObject() && body["status"].isIntegral()) {
        why = " (status " + std::to_string(body["status"].asInt()) + ")";
    }
    return "the server answered " + name + " with Result false" + why;
}

// Sends one request; with a reply wanted, prints it and answers whether it was a success.
int Send(FrameConnection& connection, const Options& options, const RequestSigner* signer, const std::string& name,
         const Json::Value& body, bool wantsReply, Frame& reply) {
    const std::string request =
        BuildRequest(name, options.sessionId, body, options.timestamp.value_or(NowSeconds()), signer);
    std::string error;
    const bool ok = wantsReply ? connection.RoundTrip(request, reply, error) : connection.Send(request, 0, error);
    if (!ok) return Fail(kExitFailed, name + ": " + error);
    if (!wantsReply) return kExitOk;
    Print(reply);
    if (auto refusal = Refusal(name, reply.message)) return Fail(kExitRefused, *refusal);
    return kExitOk;
}

int Poll(FrameConnection& connection, int count) {
    Frame reply;
    std::string error;
    for (int i = 0; i < count; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        if (!connection.PollEvent(reply, error)) return Fail(kExitFailed, "poll: " + error);
        if (reply.flag != Corvanta::Ipc::kFlagNoEvent) {
            Print(reply);
            continue;
        }
        if (std::chrono::steady_clock::now() - asked < kSoonerThanAnEventWait) {
            return Fail(kExitFailed,
                        "the server answered the poll at once with no event: events come from the event server"
                        " (PxSSOEventServer by default), not the request server");
        }
        std::printf("no event\n");
        std::fflush(stdout);
    }
    return kExitOk;
}

int Run(Options& options) {
    const std::string& verb = options.command[0];
    if (verb == "list") return List();

    uint16_t port = 0;
    if (options.port) {
        port = *options.port;
    } else if (auto record = FindServer(options.server)) {
        port = static_cast<uint16_t>(record->port);
    } else {
        return Fail(kExitFailed, "no running server named \"" + options.server + "\" in " + RegistryFile());
    }

    Json::Value body;
    if (verb == "request" && options.command.size() > 2 &&
        !Corvanta::PellixServices::ParseJson(options.command[2], body)) {
        return Usage("the body is not JSON");
    }

    std::string error;
    std::unique_ptr<RequestSigner> signer = RequestSigner::FromPemFile(options.keyPath, error);
    if (!signer) std::cerr << "pxipc-client: " << error << "; signed requests go unsigned\n";

    FrameConnection connection;
    if (!connection.Connect(port, error)) return Fail(kExitFailed, error);
    connection.SetReceiveTimeout(options.timeoutSeconds * 1000);

    Frame reply;
    if (options.handshake) {
        ProductIdentity identity;
        identity.productName = options.productName;
        if (const int code =
                Send(connection, options, signer.get(), "Handshake", HandshakeBody(identity), true, reply)) {
            return code;
        }
        Json::Value answer;
        if (Corvanta::PellixServices::ParseJson(reply.message, answer) && answer["Body"].isObject() &&
            answer["Body"]["SessionId"].isString()) {
            options.sessionId = answer["Body"]["SessionId"].asString();
        }
    }

    if (verb == "request") {
        return Send(connection, options, signer.get(), options.command[1], body, options.wantsReply, reply);
    }
    const int count = options.command.size() > 1 ? std::stoi(options.command[1]) : 1;
    return Poll(connection, count);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (const auto problem = ParseOptions(argc, argv, options)) return Usage(*problem);
        if (options.help) {
            std::cout << kUsage;
            return kExitOk;
        }
        return Run(options);
    } catch (const std::exception& e) {
        return Fail(kExitFailed, e.what());
    }
}
