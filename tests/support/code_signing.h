#pragma once

// Certificates made fresh with OpenSSL and executables signed the way the trust provider reads
// them: a copy of a file with a detached CMS signature made by `openssl cms -sign -binary
// -noattr -outform DER`, the 12-byte PKCS #7 trailer and "~Module signature appended~\n".

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_environment.h"

namespace PxIpcTest {

// A small executable that every machine has, for the tests to sign copies of.
inline constexpr const char* kSampleExecutable = "/bin/true";

// What a test certificate holds, set in a chain: CertificateOptions("Root").Ca().
struct CertificateOptions {
    explicit CertificateOptions(std::string name) : commonName(std::move(name)) {}
    CertificateOptions& Serial(std::string hex) {
        serial = std::move(hex);
        return *this;
    }
    CertificateOptions& Ca() {
        isCa = true;
        return *this;
    }
    CertificateOptions& Validity(long fromDays, long toDays) {
        notBeforeDays = fromDays;
        notAfterDays = toDays;
        return *this;
    }
    CertificateOptions& Usage(std::string value) {
        extendedKeyUsage = std::move(value);
        return *this;
    }
    CertificateOptions& KeyUsage(std::string value) {
        keyUsage = std::move(value);
        return *this;
    }
    CertificateOptions& Rsa(int bits) {
        rsaBits = bits;
        return *this;
    }

    std::string commonName;
    // Hexadecimal, most significant digit first.
    std::string serial = "01";
    bool isCa = false;
    // Validity relative to now, in days.
    long notBeforeDays = -1;
    long notAfterDays = 30;
    // An extendedKeyUsage value such as "codeSigning" or "serverAuth"; empty for none.
    std::string extendedKeyUsage;
    // A keyUsage value; empty for the usual one of a CA or of a signer.
    std::string keyUsage;
    // An RSA key of this many bits; 0 for a P-256 key.
    int rsaBits = 0;
};

class TestCertificate {
public:
    // Self-signed when issuer is null. With `forger`, the certificate names the issuer but is
    // signed with the forger's key, as a forged chain would be.
    TestCertificate(const CertificateOptions& options, const TestCertificate* issuer,
                    const TestCertificate* forger = nullptr);

    X509* Cert() const { return cert_.get(); }
    std::string Pem() const;
    std::string Der() const;
    // SHA-256 of the DER encoding, as hexadecimal digit pairs.
    std::string Sha256Hex() const;
    // Writes the certificate to <dir>/<name>.pem and its key to <dir>/<name>.key; returns the
    // certificate's path.
    std::filesystem::path Write(const std::filesystem::path& dir, const std::string& name) const;
    std::filesystem::path KeyPath(const std::filesystem::path& dir, const std::string& name) const;

private:
    std::shared_ptr<X509> cert_;
    std::shared_ptr<EVP_PKEY> key_;
};

// Points OpenSSL's default trust store ($SSL_CERT_FILE, $SSL_CERT_DIR) at a file of the given
// roots and an empty directory, for the lifetime of the environment.
void UseTrustStore(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots);
// The same, with each root marked as rejected for every use (an explicitly distrusted root).
void UseDistrustingStore(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots);
// The same, with each root trusted for the one use `purposeNid` (NID_code_sign, NID_server_auth).
void UseStoreTrustingFor(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots,
                         int purposeNid);

// Copies `input` to `output` and appends a signature by `signer` that carries the signer's
// certificate and `chain` (intermediates, and the root when wanted).
void SignCopy(const std::filesystem::path& input, const std::filesystem::path& output, const TestCertificate& signer,
              const std::vector<const TestCertificate*>& chain);
// The same with one signature per signer, in the order given, each over the `digest` (an
// openssl digest name such as "sha1"; its default when empty).
void SignCopy(const std::filesystem::path& input, const std::filesystem::path& output,
              const std::vector<const TestCertificate*>& signers, const std::vector<const TestCertificate*>& chain,
              const std::string& digest = "");

// Appends a DER signature with its trailer and marker to a file.
void AppendSignature(const std::filesystem::path& file, const std::string& der);

// Writes a copy of the settings file `base` whose "codeSignature" section holds the given
// publisher names and pinned root digest (hexadecimal; none when empty), and points
// $PXIPC_SETTINGS at it for the lifetime of the environment.
void UseCodeSignatureSettings(ScopedTestEnvironment& environment, const std::filesystem::path& base,
                              const std::vector<std::string>& publishers, const std::string& pinnedRootDigest);

std::string ReadFileBytes(const std::filesystem::path& file);
void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes);

}  // namespace PxIpcTest
