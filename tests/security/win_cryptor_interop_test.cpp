// Signatures exchanged with the openssl command-line tool, a peer that is not our code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "security/win_cryptor.h"
#include "support/rsa_test_keys.h"
#include "support/test_environment.h"

using PxIpcTest::Bytes;
using PxIpcTest::SharedRsaKey2048;
using PxIpcTest::ToBytes;

namespace {

class WinCryptorInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl tool not installed";
        dir = env.Root() / "interop";
        std::filesystem::create_directories(dir);
        Write("public.pem", ToBytes(SharedRsaKey2048().PublicInfoPem()));
        Write("private.pem", ToBytes(SharedRsaKey2048().PrivatePem()));
        Write("data.bin", data);
    }

    void Write(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int Openssl(const std::string& arguments) {
        const std::string command = "cd '" + dir.string() + "' && openssl " + arguments + " >openssl.out 2>&1";
        return std::system(command.c_str());
    }

    PxIpcTest::ScopedTestEnvironment env;
    std::filesystem::path dir;
    const Bytes data = ToBytes("{\"Body\":{},\"MessageId\":\"Handshake\",\"SessionId\":\"\"}");
    WinCryptor cryptor{SharedRsaKey2048().PrivateBase64(), SharedRsaKey2048().PublicBase64(), "", "", 2048, false};
};

}  // namespace

TEST_F(WinCryptorInterop, OurSignatureReversedVerifiesWithOpenssl) {
    Bytes signature(256);
    size_t length = 0;
    ASSERT_TRUE(cryptor.SignMessage(data.data(), data.size(), signature.data(), signature.size(), &length));
    std::reverse(signature.begin(), signature.end());
    Write("ours.sig", signature);
    EXPECT_EQ(0, Openssl("dgst -sha256 -verify public.pem -signature ours.sig data.bin"));

    // The same bytes unreversed are not a signature to openssl.
    std::reverse(signature.begin(), signature.end());
    Write("unreversed.sig", signature);
    EXPECT_NE(0, Openssl("dgst -sha256 -verify public.pem -signature unreversed.sig data.bin"));
}

TEST_F(WinCryptorInterop, OpensslSignatureReversedVerifiesWithUs) {
    ASSERT_EQ(0, Openssl("dgst -sha256 -sign private.pem -out theirs.sig data.bin"));
    Bytes signature = Read("theirs.sig");
    ASSERT_EQ(256u, signature.size());
    EXPECT_TRUE(cryptor.VerifyMessage(data.data(), data.size(), signature.data(), signature.size(), 1));
    std::reverse(signature.begin(), signature.end());
    EXPECT_TRUE(cryptor.VerifyMessage(data.data(), data.size(), signature.data(), signature.size(), 0));
    Bytes other = data;
    other.back() = '!';
    EXPECT_FALSE(cryptor.VerifyMessage(other.data(), other.size(), signature.data(), signature.size(), 0));
}
