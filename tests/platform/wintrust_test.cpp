/*
 * Checks the verification of executables that carry a PKCS #7 signature at their end, through
 * WinVerifyTrust and its helper calls. The fixture builds a chain of root, intermediate and
 * signer, trusts the root alone and signs copies of a sample executable. A Verification object
 * makes the verify call and keeps its state open, so that signers and certificates can be looked
 * at until it is closed. The tests vary the certificates, the trust store, the file's bytes or the
 * arguments and compare the resulting status. Small DER helpers take a signature apart and rebuild
 * it with repeated entries.
 */
#include "platform/wintrust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text_utils.h"
#include "platform/bcrypt.h"
#include "platform/shlwapi.h"
#include "platform/win_error.h"
#include "support/code_signing.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;
using Corvanta::StdUtil::Utf8ToWide;
using PxIpcTest::CertificateOptions;
using PxIpcTest::TestCertificate;

using PxIpcTest::kSampleExecutable;

std::string DerOf(PCCERT_CONTEXT cert) {
    // Copies the bytes, so the result stays usable after the state that owns the certificate is
    // closed.
    return std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
}

// A DER element with a tag below 31, from `der` at `at`; `at` moves past it.
std::string TakeElement(const std::string& der, size_t& at) {
    const size_t start = at;
    // A second byte below 0x80 is the length itself; otherwise its low seven bits count the length
    // bytes that follow, most significant first. For 30 82 01 0A there are two, giving 0x010A =
    // 266, so the whole element takes 4 + 266 = 270 bytes.
    size_t length = static_cast<unsigned char>(der.at(at + 1));
    at += 2;
    if (length & 0x80) {
        const size_t octets = length & 0x7f;
        // The variable still holds the marker byte, which must not be shifted into the real
        // length.
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<unsigned char>(der.at(at++));
    }
    at += length;
    return der.substr(start, at - start);
}

size_t BodyOffset(const std::string& element) {
    // The header is the tag, the first length byte and any further length bytes: 2 in the short
    // form, 4 when the second byte is 0x82.
    return element[1] & 0x80 ? 2 + (element[1] & 0x7f) : 2;
}

std::string Element(unsigned char tag, const std::string& body) {
    std::string length(1, static_cast<char>(body.size()));
    // DER demands the shortest form, so the one-byte length is kept below 0x80. A body of 300
    // bytes is 0x012C: the loop puts 2C in, then 01 before it, and the count byte 0x82 goes in
    // front.
    if (body.size() >= 0x80) {
        length.clear();
        for (size_t n = body.size(); n > 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xff));
        length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
    }
    return static_cast<char>(tag) + length + body;
}

// The CMS signature with the entries of its digestAlgorithms set repeated `times` times.
std::string WithRepeatedDigestAlgorithms(const std::string& der, size_t times) {
    // ContentInfo { contentType, [0] { SignedData { version, digestAlgorithms, ... } } }
    size_t at = 0;
    const std::string info = TakeElement(der, at);
    // Each level down starts at the body of the element just taken, because TakeElement counts
    // from the start of the string it is given.
    at = BodyOffset(info);
    const std::string type = TakeElement(info, at);
    const std::string wrapped = TakeElement(info, at);
    at = BodyOffset(wrapped);
    const std::string signedData = TakeElement(wrapped, at);
    at = BodyOffset(signedData);
    const std::string version = TakeElement(signedData, at);
    const std::string algorithms = TakeElement(signedData, at);
    std::string repeated;
    // Only the contents of the set are repeated. Its header is left out, as Element writes a new
    // one for the longer body.
    for (size_t i = 0; i < times; ++i) repeated += algorithms.substr(BodyOffset(algorithms));
    // A longer set changes the length of everything around it, so all enclosing headers are
    // written anew. The rest of SignedData is carried over byte for byte, and the signers'
    // signatures do not cover this list, so they remain valid.
    return Element(0x30,
                   type + Element(0xa0, Element(0x30, version + Element(0x31, repeated) + signedData.substr(at))));
}

// One verify call with its state kept open until the object goes.
class Verification {
public:
    // data_ points to fileInfo_, which points into path_. All three are members, so the pointers
    // still hold when Close passes the same data_ again.
    explicit Verification(const fs::path& file) : path_(Utf8ToWide(file.string())) {
        fileInfo_.cbStruct = sizeof fileInfo_;
        fileInfo_.pcwszFilePath = path_.c_str();
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        // Without revocation checks the status depends on the file, its certificates and the trust
        // store.
        data_.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
        status_ = WinVerifyTrust(nullptr, &action_, &data_);
    }
    // A test may have called Close already, in which case this second close runs with a null state
    // handle.
    ~Verification() { Close(); }

    LONG Status() const { return status_; }
    // The result belongs to the open state and must not be used after Close.
    CRYPT_PROVIDER_DATA* Provider() const { return WTHelperProvDataFromStateData(data_.hWVTStateData); }
    // The DER certificates of signer `index`'s chain, signer first.
    std::vector<std::string> Chain(DWORD index) const {
        std::vector<std::string> chain;
        // An index without a signer gives null, and the chain then comes back empty.
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(Provider(), index, FALSE, 0);
        for (DWORD i = 0; signer && i < signer->csCertChain; ++i) {
            chain.push_back(DerOf(WTHelperGetProvCertFromChain(signer, i)->pCert));
        }
        return chain;
    }
    HANDLE State() const { return data_.hWVTStateData; }
    LONG Close() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        return WinVerifyTrust(nullptr, &action_, &data_);
    }

private:
    std::wstring path_;
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

class TrustProvider : public ::testing::Test {
protected:
    TrustProvider()
        : root_(CertificateOptions("Test Root").Serial("10").Ca(), nullptr),
          intermediate_(CertificateOptions("Test Intermediate").Serial("11").Ca(), &root_),
          signer_(CertificateOptions("Test Signer").Serial("00c0ffee01").Usage("codeSigning"), &intermediate_) {
        // Only the root is in the store. The intermediate has to come with the signature, or the
        // chain cannot be built.
        PxIpcTest::UseTrustStore(env_, {&root_});
    }

    fs::path Signed(const TestCertificate& signer, const std::vector<const TestCertificate*>& chain,
                    const std::string& name = "tool", const std::string& digest = "") {
        const fs::path file = env_.Root() / name;
        // `chain` lists the certificates put into the signature besides the signer's own.
        PxIpcTest::SignCopy(kSampleExecutable, file, {&signer}, chain, digest);
        return file;
    }

    PxIpcTest::ScopedTestEnvironment env_;
    TestCertificate root_;
    TestCertificate intermediate_;
    TestCertificate signer_;
};

TEST_F(TrustProvider, TrustedChainVerifiesAndExposesSignerToRoot) {
    Verification check(Signed(signer_, {&intermediate_}));
    EXPECT_EQ(check.Status(), S_OK);
    ASSERT_NE(check.Provider(), nullptr);
    EXPECT_EQ(check.Provider()->csSigners, 1u);
    // The root was not put into the signature, so its place at the end of the chain is filled from
    // the trust store.
    EXPECT_EQ(check.Chain(0), (std::vector<std::string>{signer_.Der(), intermediate_.Der(), root_.Der()}));
    // Indexes past the end give null, as with signer 1 of one and certificate 3 of three below.
    // Asking for a countersigner gives null too, since the file has none.
    EXPECT_EQ(WTHelperGetProvSignerFromChain(check.Provider(), 1, FALSE, 0), nullptr);
    EXPECT_EQ(WTHelperGetProvSignerFromChain(check.Provider(), 0, TRUE, 0), nullptr);
    EXPECT_EQ(WTHelperGetProvCertFromChain(WTHelperGetProvSignerFromChain(check.Provider(), 0, FALSE, 0), 3), nullptr);

    // The serial number is kept least significant byte first, with the DER sign byte.
    const CRYPT_INTEGER_BLOB& serial =
        WTHelperGetProvSignerFromChain(check.Provider(), 0, FALSE, 0)->pasCertChain[0].pCert->pCertInfo->SerialNumber;
    // The serial's first byte, c0, has its top bit set and would read as negative in DER. That is
    // why a 00 precedes it, which ends up last here.
    EXPECT_EQ(std::vector<BYTE>(serial.pbData, serial.pbData + serial.cbData),
              (std::vector<BYTE>{0x01, 0xee, 0xff, 0xc0, 0x00}));

    // Closing resets the state handle to null, which the next line checks.
    EXPECT_EQ(check.Close(), S_OK);
    EXPECT_EQ(check.State(), nullptr);
}

TEST_F(TrustProvider, PathsWithBackslashesReachTheFile) {
    const fs::path file = Signed(signer_, {&intermediate_});
    std::string windowsForm = file.string();
    std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
    Verification check(windowsForm);
    EXPECT_EQ(check.Status(), S_OK);
    EXPECT_TRUE(PathFileExistsW(Utf8ToWide(windowsForm).c_str()));
    // A directory counts as existing too, not just a plain file.
    EXPECT_TRUE(PathFileExistsW(Utf8ToWide(env_.Root().string()).c_str()));
    EXPECT_FALSE(PathFileExistsW(Utf8ToWide((env_.Root() / "absent").string()).c_str()));
    EXPECT_FALSE(PathFileExistsW(L""));
}

TEST_F(TrustProvider, RefusalsCarryTheirStatusAndStillShowTheSigners) {
    const TestCertificate otherRoot(CertificateOptions("Other Root").Serial("20").Ca(), nullptr);
    const TestCertificate otherSigner(CertificateOptions("Other Signer").Usage("codeSigning"), &otherRoot);
    const TestCertificate selfSigned(CertificateOptions("Self Signed").Usage("codeSigning"), nullptr);
    const TestCertificate expired(CertificateOptions("Expired").Validity(-30, -1).Usage("codeSigning"), &intermediate_);
    const TestCertificate serverOnly(CertificateOptions("Server").Usage("serverAuth"), &intermediate_);
    // A certificate without an extended usage is not limited to any purpose, so it may sign code.
    const TestCertificate noUsage(CertificateOptions("Any Use"), &intermediate_);
    // Names the untrusted root as issuer, signed with a key of its own: the untrusted root must
    // not hide the broken link.
    const TestCertificate forged(CertificateOptions("Forged").Usage("codeSigning"), &otherRoot, &selfSigned);
    const TestCertificate rsa512(CertificateOptions("RSA 512").Rsa(512).Usage("codeSigning"), &intermediate_);
    const TestCertificate rsa1024(CertificateOptions("RSA 1024").Rsa(1024).Usage("codeSigning"), &intermediate_);
    const TestCertificate rsa2048(CertificateOptions("RSA 2048").Rsa(2048).Usage("codeSigning"), &intermediate_);
    const TestCertificate weakIntermediate(CertificateOptions("Weak Intermediate").Rsa(1024).Ca(), &root_);
    const TestCertificate underWeak(CertificateOptions("Under Weak").Usage("codeSigning"), &weakIntermediate);
    // An extended usage on an intermediate also limits what is issued below it: a code signing
    // certificate under this one must still be refused.
    const TestCertificate serverIntermediate(CertificateOptions("Server CA").Ca().Usage("serverAuth"), &root_);
    const TestCertificate underServer(CertificateOptions("Under Server CA").Usage("codeSigning"), &serverIntermediate);
    const TestCertificate codeIntermediate(CertificateOptions("Code CA").Ca().Usage("codeSigning"), &root_);
    const TestCertificate underCode(CertificateOptions("Under Code CA").Usage("codeSigning"), &codeIntermediate);
    // The extended usage fits, but the basic key usage allows no signatures, and both have to
    // permit signing.
    const TestCertificate encipherOnly(
        CertificateOptions("Encipher Only").Usage("codeSigning").KeyUsage("critical,keyEncipherment"), &intermediate_);
    const TestCertificate anyUsage(CertificateOptions("Any Usage").Usage("anyExtendedKeyUsage"), &intermediate_);

    // Signing is wrapped in a function so that it happens when the case runs. The file names
    // differ, so no case works on another's file.
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        LONG status;
        // Shows how far the chain could be followed despite the refusal. An expired signer still
        // shows all 3 certificates, a missing intermediate leaves 1, and an RSA signer key below
        // 2048 bits also stops at the signer itself.
        size_t chainLength;  // of the first signer
    } cases[] = {
        {"untrusted root", [&] { return Signed(otherSigner, {&otherRoot}, "a"); }, CERT_E_UNTRUSTEDROOT, 2},
        {"self-signed signer", [&] { return Signed(selfSigned, {}, "b"); }, CERT_E_UNTRUSTEDROOT, 1},
        {"missing intermediate", [&] { return Signed(signer_, {}, "c"); }, CERT_E_CHAINING, 1},
        {"expired signer", [&] { return Signed(expired, {&intermediate_}, "d"); }, CERT_E_EXPIRED, 3},
        {"server certificate", [&] { return Signed(serverOnly, {&intermediate_}, "e"); }, CERT_E_WRONG_USAGE, 3},
        {"forged link under an untrusted root", [&] { return Signed(forged, {&otherRoot}, "h"); },
         TRUST_E_CERT_SIGNATURE, 2},
        {"no extended usage", [&] { return Signed(noUsage, {&intermediate_}, "f"); }, S_OK, 3},
        {"any extended usage", [&] { return Signed(anyUsage, {&intermediate_}, "i"); }, S_OK, 3},
        {"SHA-1 digest", [&] { return Signed(signer_, {&intermediate_}, "j", "sha1"); }, CRYPT_E_SECURITY_SETTINGS, 3},
        {"MD5 digest", [&] { return Signed(rsa2048, {&intermediate_}, "k", "md5"); }, CRYPT_E_SECURITY_SETTINGS, 3},
        {"SHA-384 digest", [&] { return Signed(signer_, {&intermediate_}, "l", "sha384"); }, S_OK, 3},
        {"512-bit RSA signer", [&] { return Signed(rsa512, {&intermediate_}, "m"); }, CRYPT_E_SECURITY_SETTINGS, 1},
        {"1024-bit RSA signer", [&] { return Signed(rsa1024, {&intermediate_}, "n"); }, CRYPT_E_SECURITY_SETTINGS, 1},
        {"2048-bit RSA signer", [&] { return Signed(rsa2048, {&intermediate_}, "o"); }, S_OK, 3},
        {"1024-bit RSA intermediate", [&] { return Signed(underWeak, {&weakIntermediate}, "p"); },
         CRYPT_E_SECURITY_SETTINGS, 3},
        {"intermediate for servers only", [&] { return Signed(underServer, {&serverIntermediate}, "q"); },
         CERT_E_WRONG_USAGE, 3},
        {"intermediate for code signing", [&] { return Signed(underCode, {&codeIntermediate}, "r"); }, S_OK, 3},
        {"signer key not for signatures", [&] { return Signed(encipherOnly, {&intermediate_}, "s"); },
         CERT_E_WRONG_USAGE, 3},
        {"changed content",
         [&] {
             const fs::path file = Signed(signer_, {&intermediate_}, "g");
             std::string bytes = PxIpcTest::ReadFileBytes(file);
             // One flipped bit in the executable part leaves the signature and its certificates
             // intact, but the content no longer has the signed digest.
             bytes[100] ^= 0x01;
             PxIpcTest::WriteFileBytes(file, bytes);
             return file;
         },
         TRUST_E_SUBJECT_NOT_TRUSTED, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verification check(c.make());
        EXPECT_EQ(check.Status(), c.status);
        // A refused file still has provider data, so a caller can find out who signed it.
        ASSERT_NE(check.Provider(), nullptr);
        EXPECT_EQ(check.Provider()->csSigners, 1u);
        EXPECT_EQ(check.Chain(0).size(), c.chainLength);
    }
}

// Each signer is judged by itself; the file's status is that of the signer that fares best.
TEST_F(TrustProvider, EachSignerCarriesItsOwnStatus) {
    // One good signer is enough for S_OK. Without one, an untrusted root counts as faring better
    // than an expired certificate, so the second case reports the root.
    const TestCertificate expired(CertificateOptions("Expired").Validity(-30, -1).Usage("codeSigning"), &intermediate_);
    const TestCertificate otherRoot(CertificateOptions("Other Root").Serial("20").Ca(), nullptr);
    const TestCertificate otherSigner(CertificateOptions("Other Signer").Usage("codeSigning"), &otherRoot);
    const struct {
        const char* name;
        std::vector<const TestCertificate*> signers;
        LONG status;
    } cases[] = {
        {"expired and trusted", {&expired, &signer_}, S_OK},
        {"expired and untrusted root", {&expired, &otherSigner}, CERT_E_UNTRUSTEDROOT},
        {"all three", {&otherSigner, &expired, &signer_}, S_OK},
    };
    // Keyed by name, because the signers are a set in the signature and need not come back in the
    // order they were passed.
    const std::map<std::string, LONG> own = {
        {"Expired", CERT_E_EXPIRED}, {"Other Signer", CERT_E_UNTRUSTEDROOT}, {"Test Signer", S_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = env_.Root() / "several";
        PxIpcTest::SignCopy(kSampleExecutable, file, c.signers, {&intermediate_, &otherRoot});
        Verification check(file);
        EXPECT_EQ(check.Status(), c.status);
        ASSERT_EQ(check.Provider()->csSigners, c.signers.size());
        for (DWORD i = 0; i < c.signers.size(); ++i) {
            CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(check.Provider(), i, FALSE, 0);
            // The first certificate of a signer's chain is the signer's own, so its name finds the
            // expected status. A name missing from the map makes at() throw.
            char name[32] = "";
            CertGetNameStringA(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                               sizeof name);
            EXPECT_EQ(static_cast<LONG>(signer->dwError), own.at(name)) << name;
        }
    }
}

// However often the signature lists a digest algorithm, the file is hashed once for each
// algorithm its signers use; more signers than any product needs are refused unhashed.
TEST_F(TrustProvider, ContentIsHashedOncePerDigestOfItsSigners) {
    // `many` keeps pointers to the certificates. Adding at the end of a deque leaves existing
    // elements in place, whereas a growing vector would move them.
    std::deque<TestCertificate> owned;
    std::vector<const TestCertificate*> many;
    // Sixteen signers are accepted, so seventeen is the smallest number that is refused.
    for (int i = 0; i < 17; ++i) {
        many.push_back(&owned.emplace_back(CertificateOptions("Signer " + std::to_string(i)).Usage("codeSigning"),
                                           &intermediate_));
    }
    const struct {
        const char* name;
        std::vector<const TestCertificate*> signers;
        const char* digest;
        size_t listed;  // times each digest algorithm is listed
        LONG status;
        // How often the verify call hashes the content. Two signers with the same digest share one
        // pass, so their count stays at 1.
        size_t digests;
    } cases[] = {
        {"SHA-512 listed 2,000 times", {&signer_}, "sha512", 2000, S_OK, 1},
        {"two signers, SHA-384 listed 50 times", {many[0], many[1]}, "sha384", 50, S_OK, 1},
        {"16 signers", {many.begin(), many.begin() + 16}, "sha256", 1, S_OK, 1},
        {"17 signers", many, "sha256", 1, TRUST_E_NOSIGNATURE, 0},
    };
    const std::string sample = PxIpcTest::ReadFileBytes(kSampleExecutable);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = env_.Root() / "listed";
        PxIpcTest::SignCopy(kSampleExecutable, file, c.signers, {&intermediate_}, c.digest);
        const std::string bytes = PxIpcTest::ReadFileBytes(file);
        // A signed file is the sample, the signature, a 12-byte record and a 28-byte marker line.
        // Taking the sample's size and the 40 trailing bytes off leaves the bare signature.
        const std::string signature = bytes.substr(sample.size(), bytes.size() - sample.size() - 12 - 28);
        // The file goes back to the unsigned sample first, so that the rebuilt signature becomes
        // the only one and gets a trailer with its own length.
        PxIpcTest::WriteFileBytes(file, sample);
        PxIpcTest::AppendSignature(file, WithRepeatedDigestAlgorithms(signature, c.listed));

        Verification check(file);
        EXPECT_EQ(check.Status(), c.status);
        // Read directly after the verification it belongs to. With 17 signers it is 0, which shows
        // that the refusal comes before the content is read for hashing.
        EXPECT_EQ(WinVerifyTrustContentDigests(), c.digests);
        ASSERT_NE(check.Provider(), nullptr);
        EXPECT_EQ(check.Provider()->csSigners, c.status == S_OK ? c.signers.size() : 0u);
    }
}

TEST_F(TrustProvider, TrustSettingsOfTheStoreAreReadForCodeSigning) {
    const fs::path file = Signed(signer_, {&intermediate_});
    PxIpcTest::UseDistrustingStore(env_, {&root_});
    // The temporary is closed at the end of the statement, before the store changes. The same file
    // gets a new status each time, so the store's settings are taken afresh for each verification.
    EXPECT_EQ(Verification(file).Status(), TRUST_E_EXPLICIT_DISTRUST);
    PxIpcTest::UseStoreTrustingFor(env_, {&root_}, NID_code_sign);
    EXPECT_EQ(Verification(file).Status(), S_OK);
    PxIpcTest::UseStoreTrustingFor(env_, {&root_}, NID_server_auth);
    // A root trusted for another purpose only is treated like a distrusted one when it comes to
    // signing code.
    EXPECT_EQ(Verification(file).Status(), TRUST_E_EXPLICIT_DISTRUST);
}

TEST_F(TrustProvider, FilesWithoutAPkcs7SignatureHaveNone) {
    const std::string sample = PxIpcTest::ReadFileBytes(kSampleExecutable);
    const std::string valid = PxIpcTest::ReadFileBytes(Signed(signer_, {&intermediate_}));
    std::string otherIdType = valid;
    // The file ends in a 12-byte record and the 28-byte marker. Byte 2 of the record is the id
    // type, which must name a PKCS #7 signature.
    otherIdType[otherIdType.size() - 28 - 12 + 2] = 1;
    std::string tooLong = valid;
    // The record's last four bytes are the signature length, most significant byte first. With
    // 0x7f in front it exceeds 2.1 billion bytes, far more than the file holds.
    tooLong[tooLong.size() - 28 - 4] = 0x7f;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"unsigned", sample},
        {"empty", ""},
        {"marker only", "~Module signature appended~\n"},
        {"other id type", otherIdType},
        {"length beyond the file", tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = env_.Root() / "unsigned";
        PxIpcTest::WriteFileBytes(file, c.bytes);
        Verification check(file);
        EXPECT_EQ(check.Status(), TRUST_E_NOSIGNATURE);
        // A missing signature is a normal result with provider data and no signers, so callers
        // need no special path for it.
        ASSERT_NE(check.Provider(), nullptr);
        EXPECT_EQ(check.Provider()->csSigners, 0u);
    }

    const fs::path garbage = env_.Root() / "garbage";
    PxIpcTest::WriteFileBytes(garbage, sample);
    // The marker and the length are in order and the bytes form one complete DER element, but it
    // is no CMS signature. This gets the same status as no signature at all.
    PxIpcTest::AppendSignature(garbage, "\x30\x03\x02\x01\x01");
    EXPECT_EQ(Verification(garbage).Status(), TRUST_E_NOSIGNATURE);
}

TEST_F(TrustProvider, FileLargerThan4GiBIsNoExecutable) {
    // Sparse, ending in a signature that parses, so only its size refuses it.
    const std::string valid = PxIpcTest::ReadFileBytes(Signed(signer_, {&intermediate_}));
    // Everything behind the sample: the signature, the 12-byte record and the marker.
    const std::string tail = valid.substr(PxIpcTest::ReadFileBytes(kSampleExecutable).size());
    const fs::path file = env_.Root() / "huge";
    PxIpcTest::WriteFileBytes(file, "");
    // One byte above 4 GiB, 4,294,967,297 in all. Cut to 32 bits this would look like a size of 1.
    const off_t size = (off_t{1} << 32) + 1;
    // Leaves room for the tail, so that appending it reaches exactly the wanted size. The
    // stretched part is a hole that takes hardly any disk space.
    fs::resize_file(file, static_cast<std::uintmax_t>(size) - tail.size());
    std::ofstream(file, std::ios::binary | std::ios::app) << tail;
    ASSERT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(Verification(file).Status(), TRUST_E_SUBJECT_FORM_UNKNOWN);
}

TEST_F(TrustProvider, RefusalsLeaveNoOpenSslErrorsBehind) {
    const fs::path garbage = env_.Root() / "garbage";
    PxIpcTest::WriteFileBytes(garbage, "content");
    PxIpcTest::AppendSignature(garbage, "\x30\x03\x02\x01\x01");
    const fs::path tampered = Signed(signer_, {&intermediate_});
    std::string bytes = PxIpcTest::ReadFileBytes(tampered);
    bytes[0] ^= 0x01;
    PxIpcTest::WriteFileBytes(tampered, bytes);

    // Creating certificates and signing may have left errors in this thread's queue, so it has to
    // be empty before the checks.
    ERR_clear_error();
    EXPECT_EQ(Verification(garbage).Status(), TRUST_E_NOSIGNATURE);
    // Peeking leaves an error in the queue, where a later OpenSSL user in the same thread could
    // take it for its own.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(Verification(tampered).Status(), TRUST_E_SUBJECT_NOT_TRUSTED);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TrustProvider, MissingFileAndBadArgumentsAreRefused) {
    Verification missing(env_.Root() / "absent");
    EXPECT_EQ(missing.Status(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    // No state is created for a file that cannot be found, so there is nothing to close.
    EXPECT_EQ(missing.State(), nullptr);

    // Neither a directory, a FIFO nor a device is a file to verify: the FIFO must not wait for a
    // writer, and the terminal is refused as such, not opened (which fails here without one).
    const fs::path fifo = env_.Root() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {env_.Root(), fifo, fs::path("/dev/tty")}) {
        EXPECT_EQ(Verification(path).Status(), static_cast<LONG>(ERROR_ACCESS_DENIED)) << path;
    }

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    GUID other = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // One changed bit makes it a different action. The data names no file either, so this status
    // also shows that the action is checked first.
    other.Data1 ^= 1;
    EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_PROVIDER_UNKNOWN);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), E_INVALIDARG);  // no file given
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, nullptr), E_INVALIDARG);
}

// The path is looked up once: a file swapped for a FIFO meanwhile is never opened, whenever
// the swap comes.
TEST_F(TrustProvider, APathSwappedBetweenAFileAndAFifoNeverOpensTheFifo) {
    const fs::path plain = env_.Root() / "plain";
    PxIpcTest::WriteFileBytes(plain, "content");
    const fs::path fifo = env_.Root() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path tool = env_.Root() / "tool";
    fs::create_symlink(plain, tool);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch reports opens of the FIFO itself, whatever path led to it, so reaching it through
    // the link counts too.
    ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path next = env_.Root() / "next";
        for (bool toFifo = true; !stop; toFifo = !toFifo) {
            // The new link is made under another name and then renamed over the old one. The
            // rename is atomic, so `tool` exists throughout and a lookup finds either the file or
            // the FIFO.
            symlink((toFifo ? fifo : plain).c_str(), next.c_str());
            rename(next.c_str(), tool.c_str());
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const LONG status = Verification(tool).Status();
        // The plain file gives the first status and the FIFO the second. Any other would mean that
        // the two got mixed within one verification.
        ASSERT_TRUE(status == TRUST_E_NOSIGNATURE || status == static_cast<LONG>(ERROR_ACCESS_DENIED)) << status;
    }
    stop = true;
    swapper.join();

    char events[4096];
    // The descriptor does not block, so without an event read returns -1 at once. A positive count
    // means that the FIFO was opened at some point.
    EXPECT_LE(read(watch, events, sizeof events), 0) << "the FIFO was opened";
    close(watch);
}

TEST_F(TrustProvider, CertificateNameAndDigest) {
    Verification check(Signed(signer_, {&intermediate_}));
    PCCERT_CONTEXT cert = WTHelperGetProvSignerFromChain(check.Provider(), 0, FALSE, 0)->pasCertChain[0].pCert;

    // The count includes the NUL: 11 characters and 1. Without a buffer the call just reports the
    // room needed.
    EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 12u);
    char name[32];
    EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name), 12u);
    EXPECT_STREQ(name, "Test Signer");
    // A short buffer gets a cut but terminated name: four characters and the NUL fill the 5 bytes.
    EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 5), 5u);
    EXPECT_STREQ(name, "Test");
    // Without a certificate the name is empty, and the count of 1 is its NUL.
    EXPECT_EQ(CertGetNameStringA(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name), 1u);
    EXPECT_STREQ(name, "");

    DWORD size = 0;
    // Without a buffer this succeeds and reports the digest size, 32 bytes for SHA-256.
    ASSERT_TRUE(CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded,
                                      nullptr, &size));
    EXPECT_EQ(size, 32u);
    BYTE digest[32];
    // One byte too few: the digest must be refused as a whole, not cut like the name above.
    size = 31;
    EXPECT_FALSE(CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded,
                                       digest, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // The size is both input and output, so it is set again after the failed call.
    size = sizeof digest;
    ASSERT_TRUE(CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded,
                                      digest, &size));
    std::string hex;
    for (BYTE b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    // The digest covers the certificate's whole DER encoding, which makes it the usual SHA-256
    // fingerprint.
    EXPECT_EQ(hex, signer_.Sha256Hex());
    // An algorithm that is not supported is reported as such, although the buffer would be large
    // enough.
    EXPECT_FALSE(CryptHashCertificate2(L"SHA1", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded, digest, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

}  // namespace
