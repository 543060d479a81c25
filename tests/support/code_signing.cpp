#include "support/code_signing.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace PxIpcTest {

namespace {

void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Require(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

std::string Quote(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Roots with no trust settings when both NIDs are NID_undef; else trusted or rejected for one use.
void WriteStore(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots, int trustedNid,
                int rejectedNid) {
    const std::filesystem::path dir = environment.Root() / "truststore";
    std::filesystem::create_directories(dir / "certs");
    std::string text;
    for (const TestCertificate* root : roots) {
        if (trustedNid == NID_undef && rejectedNid == NID_undef) {
            text += root->Pem();
            continue;
        }
        X509* copy = X509_dup(root->Cert());
        if (trustedNid != NID_undef) X509_add1_trust_object(copy, OBJ_nid2obj(trustedNid));
        if (rejectedNid != NID_undef) X509_add1_reject_object(copy, OBJ_nid2obj(rejectedNid));
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509_AUX(bio, copy);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        text.append(data, static_cast<size_t>(length));
        BIO_free(bio);
        X509_free(copy);
    }
    WriteFileBytes(dir / "roots.pem", text);
    environment.Set("SSL_CERT_FILE", (dir / "roots.pem").string());
    environment.Set("SSL_CERT_DIR", (dir / "certs").string());
}

}  // namespace

TestCertificate::TestCertificate(const CertificateOptions& options, const TestCertificate* issuer,
                                 const TestCertificate* forger) {
    key_.reset(options.rsaBits > 0 ? EVP_RSA_gen(static_cast<unsigned int>(options.rsaBits)) : EVP_EC_gen("P-256"),
               EVP_PKEY_free);
    Require(key_ != nullptr, "key generation");
    cert_.reset(X509_new(), X509_free);
    X509* cert = cert_.get();
    X509_set_version(cert, 2);
    BIGNUM* serial = nullptr;
    Require(BN_hex2bn(&serial, options.serial.c_str()) > 0, "serial");
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterDays * 86400L);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);
    X509* issuerCert = issuer ? issuer->cert_.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    X509_set_pubkey(cert, key_.get());
    AddExtension(cert, issuerCert, NID_basic_constraints, options.isCa ? "critical,CA:TRUE" : "CA:FALSE");
    const std::string keyUsage = !options.keyUsage.empty() ? options.keyUsage
                                 : options.isCa            ? "critical,keyCertSign,cRLSign"
                                                           : "critical,digitalSignature";
    AddExtension(cert, issuerCert, NID_key_usage, keyUsage);
    AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (!options.extendedKeyUsage.empty()) {
        AddExtension(cert, issuerCert, NID_ext_key_usage, options.extendedKeyUsage);
    }
    EVP_PKEY* signingKey = forger ? forger->key_.get() : issuer ? issuer->key_.get() : key_.get();
    Require(X509_sign(cert, signingKey, EVP_sha256()) > 0, "signing");
}

std::string TestCertificate::Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

std::string TestCertificate::Der() const {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert_.get(), &der);
    Require(length > 0, "encoding");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string TestCertificate::Sha256Hex() const {
    const std::string der = Der();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::filesystem::path TestCertificate::KeyPath(const std::filesystem::path& dir, const std::string& name) const {
    return dir / (name + ".key");
}

std::filesystem::path TestCertificate::Write(const std::filesystem::path& dir, const std::string& name) const {
    const std::filesystem::path certPath = dir / (name + ".pem");
    WriteFileBytes(certPath, Pem());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    WriteFileBytes(KeyPath(dir, name), std::string(data, static_cast<size_t>(length)));
    BIO_free(bio);
    return certPath;
}

void UseTrustStore(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots) {
    WriteStore(environment, roots, NID_undef, NID_undef);
}

void UseDistrustingStore(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots) {
    WriteStore(environment, roots, NID_undef, NID_anyExtendedKeyUsage);
}

void UseStoreTrustingFor(ScopedTestEnvironment& environment, const std::vector<const TestCertificate*>& roots,
                         int purposeNid) {
    WriteStore(environment, roots, purposeNid, NID_undef);
}

void SignCopy(const std::filesystem::path& input, const std::filesystem::path& output, const TestCertificate& signer,
              const std::vector<const TestCertificate*>& chain) {
    SignCopy(input, output, std::vector<const TestCertificate*>{&signer}, chain);
}

void SignCopy(const std::filesystem::path& input, const std::filesystem::path& output,
              const std::vector<const TestCertificate*>& signers, const std::vector<const TestCertificate*>& chain,
              const std::string& digest) {
    const std::filesystem::path work = output.parent_path() / (output.filename().string() + ".signing");
    std::filesystem::create_directories(work);
    std::string command =
        "openssl cms -sign -binary -noattr -outform DER -in " + Quote(input) + " -out " + Quote(work / "signature.der");
    if (!digest.empty()) command += " -md " + digest;
    for (size_t i = 0; i < signers.size(); ++i) {
        const std::string name = "signer" + std::to_string(i);
        command +=
            " -signer " + Quote(signers[i]->Write(work, name)) + " -inkey " + Quote(signers[i]->KeyPath(work, name));
    }
    if (!chain.empty()) {
        std::string pem;
        for (const TestCertificate* cert : chain) pem += cert->Pem();
        WriteFileBytes(work / "chain.pem", pem);
        command += " -certfile " + Quote(work / "chain.pem");
    }
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl cms failed: " + command);
    std::filesystem::copy_file(input, output, std::filesystem::copy_options::overwrite_existing);
    AppendSignature(output, ReadFileBytes(work / "signature.der"));
    std::filesystem::remove_all(work);
}

void AppendSignature(const std::filesystem::path& file, const std::string& der) {
    const uint32_t length = static_cast<uint32_t>(der.size());
    // algorithm, hash, id type (PKCS #7), signer length, key id length, 3 pad bytes, length
    const char trailer[12] = {0,
                              0,
                              2,
                              0,
                              0,
                              0,
                              0,
                              0,
                              static_cast<char>(length >> 24),
                              static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8),
                              static_cast<char>(length)};
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << der;
    out.write(trailer, sizeof trailer);
    out << "~Module signature appended~\n";
    if (!out) throw std::runtime_error("cannot append a signature to " + file.string());
}

void UseCodeSignatureSettings(ScopedTestEnvironment& environment, const std::filesystem::path& base,
                              const std::vector<std::string>& publishers, const std::string& pinnedRootDigest) {
    Json::Value root;
    std::istringstream text(ReadFileBytes(base));
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &root, &errors)) {
        throw std::runtime_error("cannot parse " + base.string() + ": " + errors);
    }
    Json::Value section(Json::objectValue);
    section["acceptedPublishers"] = Json::Value(Json::arrayValue);
    for (const std::string& name : publishers) section["acceptedPublishers"].append(name);
    if (!pinnedRootDigest.empty()) section["pinnedRootDigest"] = pinnedRootDigest;
    root["codeSignature"] = section;
    static int count = 0;
    const std::filesystem::path file = environment.Root() / ("settings-" + std::to_string(++count) + ".json");
    WriteFileBytes(file, Json::writeString(Json::StreamWriterBuilder(), root));
    environment.Set("PXIPC_SETTINGS", file.string());
}

std::string ReadFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace PxIpcTest
