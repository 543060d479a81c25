// Signed request decoding on one thread, against OpenSSL's raw RSA-2048 verification (the
// public-key operation alone, over a ready digest) measured in the same run, so the cost of
// the envelope (parse, re-serialise, hash, base64, locking) shows as a ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "foundation/json_text.h"
#include "security/process_cryptor.h"
#include "sso/message_codec.h"

namespace {

using namespace Corvanta::PellixServices;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

// A Login request of a realistic size, signed with the default cryptor's private key.
std::string SignedLoginRequest() {
    Json::Value payload(Json::objectValue);
    payload["MessageId"] = "Login";
    payload["SessionId"] = "1a2b3c4d";
    payload["Body"]["UserName"] = "someone@example.com";
    payload["Body"]["Password"] = "correct horse battery staple";
    payload["Body"]["ShowDialog"] = false;
    payload["Body"]["ProductName"] = "Example Product";
    const std::string text = JsonToString(payload);

    auto cryptor = GetCryptor();
    std::string signature(cryptor->GetKeySize(), '\0');
    size_t length = 0;
    if (!cryptor->SignMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                              reinterpret_cast<uint8_t*>(signature.data()), signature.size(), &length)) {
        return {};
    }
    signature.resize(length);

    Json::Value root(Json::objectValue);
    root["Authorization"]["Timestamp"] = Json::Int64(Now());
    root["Authorization"]["Signature"] = Base64(signature);
    root["Payload"] = payload;
    return JsonToString(root);
}

void BM_DecodeSignedRequest(benchmark::State& state) {
    const std::string request = SignedLoginRequest();
    for (auto _ : state) {
        std::string sessionId, messageId, error;
        Json::Value body;
        auto cryptor = GetCryptor();
        if (!DecodeRequest(request, sessionId, messageId, body, error, cryptor.get(), nullptr)) {
            state.SkipWithError("the signed request did not decode");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSignedRequest)->Unit(benchmark::kMicrosecond);

void BM_OpenSslRsa2048Verify(benchmark::State& state) {
    using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    EVP_PKEY* raw = nullptr;
    KeyContext generate(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(generate.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(generate.get(), 2048);
    EVP_PKEY_keygen(generate.get(), &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

    const unsigned char digest[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    KeyContext sign(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(sign.get());
    EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha256());
    unsigned char signature[256];
    size_t length = sizeof signature;
    EVP_PKEY_sign(sign.get(), signature, &length, digest, sizeof digest);

    KeyContext verify(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_verify_init(verify.get());
    EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256());
    for (auto _ : state) {
        if (EVP_PKEY_verify(verify.get(), signature, length, digest, sizeof digest) != 1) {
            state.SkipWithError("OpenSSL refused its own signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslRsa2048Verify)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the two rates side by side with their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (!run.error_occurred && items != run.counters.end()) {
                rates_[run.benchmark_name()] = items->second.value;
            }
        }
    }

    void PrintRatio() const {
        const auto decode = rates_.find("BM_DecodeSignedRequest");
        const auto verify = rates_.find("BM_OpenSslRsa2048Verify");
        if (decode == rates_.end() || verify == rates_.end()) return;
        std::printf(
            "\nsigned DecodeRequest: %.0f calls/s; OpenSSL RSA-2048 verify: %.0f /s; "
            "ratio %.3f\n",
            decode->second, verify->second, decode->second / verify->second);
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
