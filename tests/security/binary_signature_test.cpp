/*
 * Exercises the check of an executable's embedded signature against a list of accepted signer
 * names and an optional pinned root certificate. A fixture creates a root and a signer below it,
 * makes that root the trusted one, and signs copies of a sample executable inside its own test
 * environment. The tests pass such a copy and a list of NUL-ended names to VerifyBinarySignature,
 * then compare the result code and the description it fills in. The pin is part of the
 * environment's settings, so it has to be set before the verification it should influence, and it
 * stays in force until it is set again.
 */
#include "security/binary_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "support/code_signing.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace Corvanta::PellixServices;
using namespace std::string_literals;
using PxIpcTest::CertificateOptions;
using PxIpcTest::TestCertificate;

using PxIpcTest::kSampleExecutable;
const std::string kSignerName = "Corvanta Test Signer";
// Two entries, each closed by its own NUL: 13 bytes for the first and 21 for the second, 34 in
// all. The s suffix keeps the inner NUL, and without the final '\0' the signer's name would not
// count as an entry.
const std::string kAccepted = "Someone Else\0"s + kSignerName + '\0';
// The certificates are given serial a1b2c3. Its first byte has the top bit set, so DER puts a zero
// byte in front to keep the integer positive, and the expected text includes that byte.
const std::string kDescription = "Name of signer: Corvanta Test Signer Serial number: 00a1b2c3";

TEST(ContainsListEntry, MatchesWholeNulEndedEntriesOnly) {
    const struct {
        // Has to be a std::string filled from s-literals: converting a plain literal stops at the
        // first NUL and would shorten "A\0B\0" to "A".
        std::string list;
        std::string name;
        bool found;
    } cases[] = {
        {"A\0B\0"s, "A", true},      {"A\0B\0"s, "B", true}, {"A\0B\0"s, "", false},
        {"A\0\0"s, "", true},                                // an empty entry matches the empty name
        {"AB\0"s, "A", false},       {"A\0B"s, "B", false},  // bytes after the last NUL are no entry
        {"B"s, "B", false},          {"", "", false},        {"Name\0"s, "name", false},  // case-sensitive
        {"Name\0"s, "Name ", false},                                                      // no trimming
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContainsListEntry(c.list, c.name), c.found) << "name '" << c.name << "'";
    }
}

class VerifyBinarySignatureTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so root_ exists before signer_ takes its
    // address as issuer. The empty pin lets every test start with trust decided by the store
    // alone.
    VerifyBinarySignatureTest()
        : root_(CertificateOptions("Test Root").Serial("10").Ca(), nullptr),
          signer_(CertificateOptions(kSignerName).Serial("a1b2c3").Usage("codeSigning"), &root_) {
        PxIpcTest::UseTrustStore(env_, {&root_});
        Pin("");
    }

    // Takes the SHA-256 digest of a root certificate in hex, or an empty string for no pin. Tests
    // call it again midway to change the pin between two verifications of the same file.
    void Pin(const std::string& digest) {
        PxIpcTest::UseCodeSignatureSettings(env_, Corvanta::StdUtil::Settings::DefaultFilePath(), {}, digest);
    }

    // Returns the path of a freshly signed copy below the environment's root. The name is the file
    // name, so a second call with the same name reuses the path; tests that need several files at
    // once pass different names. Certificates in chain are embedded beside the signer's own.
    std::string Signed(const TestCertificate& signer, const std::string& name = "tool",
                       const std::vector<const TestCertificate*>& chain = {}) {
        const fs::path file = env_.Root() / name;
        PxIpcTest::SignCopy(kSampleExecutable, file, signer, chain);
        return file.string();
    }

    // Declared first, so it is ready before the constructor body uses it and is destroyed after
    // the certificates.
    PxIpcTest::ScopedTestEnvironment env_;
    TestCertificate root_;
    TestCertificate signer_;
};

TEST_F(VerifyBinarySignatureTest, AcceptedSignerIsValidAndDescribed) {
    // Starts non-empty to show that the description replaces the old content instead of being
    // appended to it. The later call with nullptr shows that a caller may do without the text.
    std::string description = "old";
    EXPECT_EQ(VerifyBinarySignature(Signed(signer_), kAccepted, &description), kBinarySignatureValid);
    EXPECT_EQ(description, kDescription);
    EXPECT_EQ(VerifyBinarySignature(Signed(signer_), kAccepted, nullptr), kBinarySignatureValid);
}

TEST_F(VerifyBinarySignatureTest, NameNotOnTheListIsNotTrustedButStillDescribed) {
    const std::string file = Signed(signer_);
    // Each list misses for one reason: different case, a trailing space, a sole name without its
    // closing NUL, the same after a complete entry, and no entries at all.
    for (const std::string& list :
         {"corvanta test signer\0"s, kSignerName + " \0"s, kSignerName, "Someone Else\0"s + kSignerName, ""s}) {
        std::string description;
        EXPECT_EQ(VerifyBinarySignature(file, list, &description), kBinarySignerNotTrusted) << list;
        EXPECT_EQ(description, kDescription);
    }
}

TEST_F(VerifyBinarySignatureTest, MissingOrUnsignedFiles) {
    // None of these calls gets as far as a signer, so the caller's string must come out unchanged
    // at the end, unlike the case of a signer who is merely not on the list.
    std::string description = "kept";
    EXPECT_EQ(VerifyBinarySignature("", kAccepted, &description), kBinaryNotFound);
    EXPECT_EQ(VerifyBinarySignature((env_.Root() / "absent").string(), kAccepted, &description), kBinaryNotFound);
    // An invalid UTF-8 path converts to an empty one.
    EXPECT_EQ(VerifyBinarySignature("\xff\xfe", kAccepted, &description), kBinaryNotFound);
    EXPECT_EQ(VerifyBinarySignature(kSampleExecutable, kAccepted, &description), kBinaryNotSigned);
    EXPECT_EQ(VerifyBinarySignature(kSampleExecutable, kAccepted, nullptr), kBinaryNotSigned);
    EXPECT_EQ(description, "kept");
}

TEST_F(VerifyBinarySignatureTest, UntrustedRootIsAcceptedOnlyWhenPinned) {
    // This root is never added to the trust store; only a pin can make it acceptable.
    const TestCertificate ownRoot(CertificateOptions("Own Root").Serial("30").Ca(), nullptr);
    const TestCertificate ownSigner(CertificateOptions(kSignerName).Serial("a1b2c3").Usage("codeSigning"), &ownRoot);
    // The root travels in the signature, so the chain ends in it.
    const std::string file = Signed(ownSigner, "own", {&ownRoot});
    EXPECT_EQ(VerifyBinarySignature(file, kAccepted, nullptr), kBinarySignerNotTrusted);

    Pin(ownRoot.Sha256Hex());
    std::string description;
    EXPECT_EQ(VerifyBinarySignature(file, kAccepted, &description), kBinarySignatureValid);
    EXPECT_EQ(description, kDescription);
    // The pin stands in for trust in the root only. The signer's name still has to be on the list.
    EXPECT_EQ(VerifyBinarySignature(file, "Someone Else\0"s, nullptr), kBinarySignerNotTrusted);
    // Without the root in the signature the chain cannot be built, so the pin cannot match:
    // the signer is not trusted, not refused for a reason nobody can tell.
    EXPECT_EQ(VerifyBinarySignature(Signed(ownSigner, "rootless", {}), kAccepted, nullptr), kBinarySignerNotTrusted);

    // Pinning a different root must not help, even one the store trusts, because this file's chain
    // ends in ownRoot.
    Pin(root_.Sha256Hex());
    EXPECT_EQ(VerifyBinarySignature(file, kAccepted, nullptr), kBinarySignerNotTrusted);

    // A signer certificate that names the pinned root as its issuer without the root's
    // signature does not borrow the pin.
    Pin(ownRoot.Sha256Hex());
    const TestCertificate intruder(CertificateOptions("Intruder").Ca(), nullptr);
    // Names ownRoot as issuer but is signed with the intruder's key. The chain looks right by
    // name, yet its signature check fails, which gives the refused code instead of the not-trusted
    // one.
    const TestCertificate forged(CertificateOptions(kSignerName).Serial("a1b2c3").Usage("codeSigning"), &ownRoot,
                                 &intruder);
    EXPECT_EQ(VerifyBinarySignature(Signed(forged, "forged", {&ownRoot}), kAccepted, nullptr), kBinarySignatureRefused);
    Pin("00");  // not a SHA-256 digest: pins nothing
    EXPECT_EQ(VerifyBinarySignature(file, kAccepted, nullptr), kBinarySignerNotTrusted);
}

// One signer must pass every check by itself, whatever the order of the signers; the
// description is then that signer's.
TEST_F(VerifyBinarySignatureTest, SeveralSigners) {
    // Trusted through root_ and valid in time, so its absence from the accepted list is the only
    // thing against it.
    const TestCertificate stranger(CertificateOptions("Stranger").Serial("05").Usage("codeSigning"), &root_);
    const TestCertificate expiredStranger(
        CertificateOptions("Stranger").Serial("06").Validity(-30, -1).Usage("codeSigning"), &root_);
    const TestCertificate expiredSigner(
        CertificateOptions(kSignerName).Serial("a1b2c3").Validity(-30, -1).Usage("codeSigning"), &root_);
    const TestCertificate ownRoot(CertificateOptions("Own Root").Serial("30").Ca(), nullptr);
    const TestCertificate ownSigner(CertificateOptions(kSignerName).Serial("a1b2c3").Usage("codeSigning"), &ownRoot);
    const TestCertificate otherRoot(CertificateOptions("Other Root").Serial("31").Ca(), nullptr);
    const TestCertificate otherSigner(CertificateOptions("Stranger").Serial("05").Usage("codeSigning"), &otherRoot);

    const struct {
        const char* name;
        // Where a case expects success, the accepted signer comes last, so a check that stopped at
        // the first signer would fail. In the third case one signer has the right name and the
        // other is trusted; the two halves must not add up to a valid result.
        std::vector<const TestCertificate*> signers;
        std::string pin;
        int32_t result;
    } cases[] = {
        {"accepted signer and a stranger", {&stranger, &signer_}, "", kBinarySignatureValid},
        {"accepted signer and an expired stranger", {&expiredStranger, &signer_}, "", kBinarySignatureValid},
        {"expired accepted signer and a trusted stranger", {&expiredSigner, &stranger}, "", kBinarySignerNotTrusted},
        {"accepted signer under the pinned root",
         {&otherSigner, &ownSigner},
         ownRoot.Sha256Hex(),
         kBinarySignatureValid},
        {"stranger under the pinned root", {&otherSigner, &ownSigner}, otherRoot.Sha256Hex(), kBinarySignerNotTrusted},
        {"accepted signer under an unpinned root and a trusted stranger",
         {&stranger, &ownSigner},
         root_.Sha256Hex(),
         kBinarySignerNotTrusted},
    };
    int count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = env_.Root() / ("several" + std::to_string(++count));
        // Both private roots are embedded in every file, so each chain can be built and the
        // outcome depends on name, validity, trust and pin alone.
        PxIpcTest::SignCopy(kSampleExecutable, file, c.signers, {&ownRoot, &otherRoot});
        Pin(c.pin);
        std::string description;
        EXPECT_EQ(VerifyBinarySignature(file.string(), kAccepted, &description), c.result);
        // The text is compared only on success, where it must belong to the signer that passed.
        // For the other results this test leaves open which signer is described.
        if (c.result == kBinarySignatureValid) {
            EXPECT_EQ(description, kDescription);
        }
    }
}

TEST_F(VerifyBinarySignatureTest, RefusalsKeepTheirCodeForAnAcceptedSigner) {
    const TestCertificate expired(
        CertificateOptions(kSignerName).Serial("a1b2c3").Validity(-30, -1).Usage("codeSigning"), &root_);
    const std::string expiredFile = Signed(expired, "expired");
    const std::string tampered = Signed(signer_, "tampered");
    std::string bytes = PxIpcTest::ReadFileBytes(tampered);
    // Flips one bit after signing. The signature can still be read, so the signer is described,
    // but the file's content no longer matches the signed digest.
    bytes[0] ^= 0x20;
    PxIpcTest::WriteFileBytes(tampered, bytes);
    // The pinned root does not lift any refusal but an untrusted root.
    Pin(root_.Sha256Hex());

    const TestCertificate weakKey(CertificateOptions(kSignerName).Serial("a1b2c3").Rsa(1024).Usage("codeSigning"),
                                  &root_);
    const std::string sha1File = (env_.Root() / "sha1").string();
    PxIpcTest::SignCopy(kSampleExecutable, sha1File, {&signer_}, {}, "sha1");

    const struct {
        const char* name;
        std::string file;
        // Expiry alone has the refused code here. A changed file, a SHA-1 digest and a short key
        // give the same code as an unknown signer, while the description still names the signer in
        // all four cases.
        int32_t result;
    } cases[] = {
        {"expired", expiredFile, kBinarySignatureRefused},
        {"tampered", tampered, kBinarySignerNotTrusted},
        {"SHA-1 digest", sha1File, kBinarySignerNotTrusted},
        {"1024-bit RSA key", Signed(weakKey, "weak"), kBinarySignerNotTrusted},
    };
    for (const auto& c : cases) {
        std::string description;
        EXPECT_EQ(VerifyBinarySignature(c.file, kAccepted, &description), c.result) << c.name;
        EXPECT_EQ(description, kDescription) << c.name;
    }

    // The pin on root_ is still set at this point, so this also shows that a pin does not override
    // a store that distrusts the same root.
    PxIpcTest::UseDistrustingStore(env_, {&root_});
    EXPECT_EQ(VerifyBinarySignature(Signed(signer_, "distrusted"), kAccepted, nullptr), kBinarySignerNotTrusted);
}

TEST(GetCertificateDisplayName, NullCertificateHasNoName) {
    EXPECT_EQ(GetCertificateDisplayName(nullptr), "");
}

}  // namespace
