// Writes the fuzz targets' seed corpora with the writers of the library and of the product
// side, so that every seed is an input the server really receives:
//   pxipc-fuzz-corpus [<fuzz folder>]   (default: the source tree's tests/fuzz)
// It replaces corpus/<target>/seed-* and code_signature_root.pem (new keys each time).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <json/value.h>

#include "product_client.h"
#include "registry/ipc_server_info_shared_memory.h"
#include "registry/shared_dir.h"
#include "support/code_signing.h"
#include "support/signed_request.h"
#include "support/test_environment.h"
#include "transport/message_header.h"

namespace {

namespace fs = std::filesystem;
using Corvanta::Ipc::IpcServerInfoSharedMemory;

// Set by main before a writer runs, since each of them builds its output paths from it.
fs::path root;

// Overwrites a seed of the same name and leaves other files in the folder alone. Target
// "frame_reader" and name "poll.bin" give corpus/frame_reader/seed-poll.bin.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root / "corpus" / target;
    fs::create_directories(dir);
    std::ofstream(dir / ("seed-" + name), std::ios::binary) << bytes;
}

// The header is copied as it lies in memory, so the seed has this machine's byte order and layout.
// messageSize counts the message without the header.
std::string Frame(const std::string& message, uint32_t flag) {
    Corvanta::Ipc::MessageHeader header = Corvanta::Ipc::MakeMessageHeader();
    header.messageSize = message.size();
    header.flag = flag;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    return bytes + message;
}

// Mixes a string, non-ASCII text, a number and an array, so that mutations start from several JSON
// types.
Json::Value LoginBody() {
    Json::Value body(Json::objectValue);
    body["UserName"] = "user@example.com";
    body["Password"] = "p\xC3\xA4ss";
    body["LoginMode"] = 1;
    body["Flags"] = Json::Value(Json::arrayValue);
    body["Flags"].append(true);
    return body;
}

void Requests() {
    PxIpcClient::ProductIdentity identity;
    identity.executableFile = "/opt/product/bin/product";
    identity.pid = 4242;
    const std::string handshake = PxIpcTest::RequestText("Handshake", "", PxIpcClient::HandshakeBody(identity));
    const std::string login = PxIpcTest::RequestText("Login", "1234", LoginBody());
    const std::string heartbeat = PxIpcTest::RequestText("HeartBeat", "1234");
    Seed("request_decode", "handshake.json", handshake);
    Seed("request_decode", "login.json", login);
    Seed("request_decode", "get-session-uri.json", PxIpcTest::RequestText("GetSessionUri", "1234"));
    Seed("request_decode", "heartbeat.json", heartbeat);

    Seed("frame_reader", "request.bin", Frame(handshake, Corvanta::Ipc::kFlagReplyWanted));
    // A poll has no message, so this seed is a bare header.
    Seed("frame_reader", "poll.bin", Frame("", Corvanta::Ipc::kFlagReplyWanted | Corvanta::Ipc::kFlagEventPoll));
    // Two frames back to back: the reader finds the second header only by the size in the first.
    Seed("frame_reader", "two-requests.bin", Frame(heartbeat, 0) + Frame(login, Corvanta::Ipc::kFlagReplyWanted));

    Seed("text_utils", "login.json", login);
    // Holds UTF-8 sequences of two, three and four bytes. The literal is split before the "e",
    // which would otherwise be read as another digit of \x9F.
    Seed("text_utils", "utf8.txt",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x94\x91 \xE6\x97\xA5\xE6\x9C\xAC");
    // Must match the spacing of the JSON text exactly, as find compares character by character;
    // the value then runs to the next quotation mark.
    const std::string key = "\"Signature\" : \"";
    const size_t start = handshake.find(key) + key.size();
    Seed("text_utils", "signature.b64", handshake.substr(start, handshake.find('"', start) - start));
}

void Registry() {
    // Declared before the registry and so destroyed after it.
    PxIpcTest::ScopedTestEnvironment environment;
    IpcServerInfoSharedMemory registry(IpcServerInfoSharedMemory::kRegistryName, nullptr);
    registry.WriteServerInfo("PxIPCServer", "pxipc-host", 50123, 1700000000);
    registry.WriteServerInfo("PxIPCEventServer", "pxipc-host", 50124);
    std::string dir;
    Corvanta::Ipc::get_shared_dir(dir);
    std::ifstream file(dir + "/" + IpcServerInfoSharedMemory::kRegistryName, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The segment's size is fixed and mostly zero; the seed keeps the header and the records.
    const size_t used = 8 + 2 * (4 + sizeof(IpcServerInfoSharedMemory::IpcServerInfo));
    Seed("registry_segment", "two-servers.bin", bytes.substr(0, used));
    // The same bytes cut shorter, so the header is still the one written for two servers. With
    // records of 544 bytes, the first seed has 1104 bytes and this one 556.
    Seed("registry_segment", "one-server.bin", bytes.substr(0, used - 4 - 544));
}

void CodeSignature() {
    PxIpcTest::ScopedTestEnvironment environment;
    using PxIpcTest::CertificateOptions;
    const PxIpcTest::TestCertificate caRoot(CertificateOptions("PxIpc Fuzz Root").Ca().Validity(-1, 36500), nullptr);
    // The name must stay equal to the accepted signer in the code signature target, or the seeds
    // would no longer match it.
    const PxIpcTest::TestCertificate signer(
        CertificateOptions("PxIpc Fuzz Signer").Serial("1f2e3d").Validity(-1, 36500).Usage("codeSigning"), &caRoot);
    // The target trusts this file, so it has to come from the same run as the signed seeds; a root
    // from another run has a different key.
    std::ofstream(root / "code_signature_root.pem") << caRoot.Pem();
    const fs::path content = environment.Root() / "content";
    std::ofstream(content) << "#!/bin/sh\necho product\n";
    const fs::path signedFile = environment.Root() / "signed";
    PxIpcTest::SignCopy(content, signedFile, signer, {});
    Seed("code_signature", "signed.bin", PxIpcTest::ReadFileBytes(signedFile));
    // Signs the same content again, now with the root passed along. It overwrites signedFile, so
    // the first seed has to be read before this.
    PxIpcTest::SignCopy(content, signedFile, signer, {&caRoot});
    Seed("code_signature", "signed-with-root.bin", PxIpcTest::ReadFileBytes(signedFile));
}

}  // namespace

int main(int argc, char** argv) {
    // The default is the same folder in which the code signature target looks for the root
    // certificate; after writing elsewhere, that target still reads the one there.
    root = argc > 1 ? fs::path(argv[1]) : fs::path(PXIPC_FUZZ_DIR);
    Requests();
    Registry();
    CodeSignature();
    std::cout << "seeds written under " << (root / "corpus").string() << std::endl;
    return 0;
}
