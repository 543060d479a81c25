// The appended code signature of an executable a product names: the bytes are the whole file
// (content, CMS signature, trailer and marker). The trust store holds the root that signed
// the seeds, so that mutations of a valid signature reach the chain and digest checks.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "security/binary_signature.h"
#include "support/test_environment.h"

namespace {

const std::string& ExecutablePath() {
    static PxIpcTest::ScopedTestEnvironment environment;
    static const std::string path = [] {
        environment.Set("SSL_CERT_FILE", std::string(PXIPC_FUZZ_DIR) + "/code_signature_root.pem");
        environment.Set("SSL_CERT_DIR", environment.Root().string());
        return (environment.Root() / "product.exe").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(ExecutablePath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    static const std::string accepted = std::string("PxIpc Fuzz Signer") + '\0';
    std::string description;
    Corvanta::PellixServices::VerifyBinarySignature(ExecutablePath(), accepted, &description);
    return 0;
}
