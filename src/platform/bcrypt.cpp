/*
 * Provides the Windows CNG (BCrypt) calls for RSA, AES-CBC and SHA-256 on top of OpenSSL's EVP
 * interface. A caller opens an algorithm provider, imports a key or creates a hash through it,
 * works with the resulting handle and then destroys it. A handle is a plain pointer to a tagged
 * object, and the entry points check that tag before they use the object. AES keys and hashes may
 * live in storage the caller supplies, while RSA keys are on the heap. Two pieces of state outlive
 * a call on a key: the AES chaining value and the mutex-guarded RSA verification context.
 */
#include "platform/bcrypt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Every handle points at one of the objects below; the tag in front tells them apart. It is
// cleared when the object goes, so a key or hash released while the caller still holds its
// storage is refused rather than used.
enum class Kind : std::uint32_t { Dead = 0, Algorithm = 0x50474c41, Key = 0x5359454b, Hash = 0x48534148 };
// Together with Kind this selects the concrete type behind a handle: a Key with Rsa is an
// RsaKeyObject, a Key with Aes an AesKeyObject. Kind alone is not enough for a downcast.
enum class Alg { Rsa, Aes, Sha256 };

// In bytes; also the required IV length and the longest padding that can be added.
constexpr ULONG kAesBlock = 16;
constexpr ULONG kSha256Length = 32;
// PKCS#1 v1.5 encryption padding takes two fixed bytes, at least eight nonzero random bytes and a
// zero separator. A 2048-bit key of 256 bytes therefore takes at most 245 bytes of plaintext.
constexpr std::size_t kPkcs1Overhead = 11;

// Common front of every handle object. AsObject reads the tag from the first bytes of the storage
// and ReleasePlaced overwrites the same bytes, so kind must stay the first member and the derived
// types must not gain virtual functions.
struct Object {
    Kind kind;
    Alg alg;
};

// Needs no state beyond the tag and the algorithm, and keys and hashes keep no pointer to it.
struct AlgorithmObject : Object {};

// Owns pkey and verifyCtx but has no destructor that frees them; BCryptDestroyKey does so before
// it deletes the object.
struct RsaKeyObject : Object {
    EVP_PKEY* pkey = nullptr;
    // Set from the blob type at import. RsaDecrypt and BCryptSignHash refuse the key when it is
    // false.
    bool hasPrivate = false;
    // Prepared once (padding and digest set) and reused for every verification: making one
    // costs about a quarter of the verification itself. Request threads share the key, so it is
    // used under the lock.
    std::mutex verifyMutex;
    // Null until the first verification that gets past the argument checks, then kept for the life
    // of the key.
    EVP_PKEY_CTX* verifyCtx = nullptr;
};

// The size of this type is what BCRYPT_OBJECT_LENGTH reports for AES, so a new field raises the
// storage callers must supply.
struct AesKeyObject : Object {
    // Sized for AES-256. A shorter key fills the front, and AesCipher picks the cipher by
    // keyLength so that the rest is not read.
    unsigned char key[32] = {};
    // In bytes: 16, 24 or 32, as checked by BCryptImportKey.
    std::size_t keyLength = 0;
    // Used by calls that pass no IV; a call with an IV reads and updates the caller's buffer
    // instead.
    unsigned char chain[kAesBlock] = {};  // CBC chaining value carried from call to call
    // True when PlaceObject took the object from the heap; tells ReleasePlaced whether to delete
    // it or only to end its life in the caller's storage.
    bool ownsStorage = false;
};

// The digest state sits in a context allocated by OpenSSL, so even a hash in caller storage must
// be destroyed to release it.
struct HashObject : Object {
    EVP_MD_CTX* ctx = nullptr;
    // Set once the digest has been taken. More data or a second finish is then refused, because
    // the context may not be used further without a new init.
    bool finished = false;
    bool ownsStorage = false;
};

// The tag is read as raw bytes: after a release it is no longer part of a live object.
Object* AsObject(void* handle) {
    if (!handle) return nullptr;
    Kind kind;
    std::memcpy(&kind, handle, sizeof kind);
    // Any tag other than Dead passes here; telling providers, keys and hashes apart is left to the
    // callers.
    return kind == Kind::Dead ? nullptr : static_cast<Object*>(handle);
}

// Returns null unless both tag and algorithm match. The caller must name a T that belongs to the
// pair, for instance AesKeyObject with Kind::Key and Alg::Aes, since the downcast is static.
template <class T>
T* As(void* handle, Kind kind, Alg alg) {
    Object* object = AsObject(handle);
    if (!object || object->kind != kind || object->alg != alg) return nullptr;
    return static_cast<T*>(object);
}

// Takes a provider of any algorithm, where As demands one in particular.
AlgorithmObject* AsAlgorithm(void* handle) {
    Object* object = AsObject(handle);
    return object && object->kind == Kind::Algorithm ? static_cast<AlgorithmObject*>(object) : nullptr;
}

// The comparison is exact, case included, and a null on either side counts as a mismatch.
bool SameText(LPCWSTR a, LPCWSTR b) {
    return a && b && std::wcscmp(a, b) == 0;
}

// Stores the needed length before looking at the buffer, so a null out works as a size query and a
// caller whose buffer is too small still learns the size.
NTSTATUS WriteUlong(ULONG value, PUCHAR out, ULONG cbOut, ULONG* pcbResult) {
    if (!pcbResult) return STATUS_INVALID_PARAMETER;
    *pcbResult = sizeof(ULONG);
    if (!out) return STATUS_SUCCESS;
    if (cbOut < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    // Copied bytewise because a byte pointer from the caller need not be aligned for a ULONG.
    std::memcpy(out, &value, sizeof value);
    return STATUS_SUCCESS;
}

// Same size-query rule as WriteUlong. Lengths are in bytes and include the terminator: with a
// four-byte wchar_t, a 15-character name reports 64.
NTSTATUS WriteText(LPCWSTR text, PUCHAR out, ULONG cbOut, ULONG* pcbResult) {
    if (!pcbResult) return STATUS_INVALID_PARAMETER;
    const ULONG bytes = static_cast<ULONG>((std::wcslen(text) + 1) * sizeof(wchar_t));
    *pcbResult = bytes;
    if (!out) return STATUS_SUCCESS;
    if (cbOut < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, text, bytes);
    return STATUS_SUCCESS;
}

// A wide text value of cbInput bytes that must carry its terminator.
bool ReadText(PUCHAR in, ULONG cbInput, std::wstring* text) {
    // Refusing zero length also guarantees that back() below has an element to look at.
    if (!in || cbInput == 0 || cbInput % sizeof(wchar_t) != 0) return false;
    std::wstring value(cbInput / sizeof(wchar_t), L'\0');
    std::memcpy(value.data(), in, cbInput);
    // With a terminator in last place, the assignment through c_str() drops it, along with
    // anything that follows an earlier terminator.
    if (value.back() != L'\0') return false;
    *text = value.c_str();
    return true;
}

// The default case stands for 32 bytes, the only other length import admits; a further key length
// would need its own case.
const EVP_CIPHER* AesCipher(const AesKeyObject& key) {
    switch (key.keyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        default:
            return EVP_aes_256_cbc();
    }
}

// Fetched once: EVP_sha256() fetches from the provider store, under its lock, at every use.
const EVP_MD* Sha256() {
    // Initialization of a local static is thread-safe. A failed fetch is remembered as null for
    // the rest of the process, so callers have to test the result.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// Signatures here are over SHA-256 only.
const EVP_MD* DigestByName(LPCWSTR name) {
    return SameText(name, BCRYPT_SHA256_ALGORITHM) ? Sha256() : nullptr;
}

// Clears the number before freeing it, since the same holder type carries primes and private
// exponents.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Byte order of the numbers in a BCRYPT_RSAKEY_BLOB. The result is null when allocation fails.
Bn BigEndian(const unsigned char* p, std::size_t n) {
    return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}
// Byte order of the numbers in a CryptoAPI blob.
Bn LittleEndian(const unsigned char* p, std::size_t n) {
    return Bn(BN_lebin2bn(p, static_cast<int>(n), nullptr));
}

// Modulus, public exponent, private exponent, the two primes, d mod (p-1), d mod (q-1) and the
// inverse of q mod p. A public key fills only n and e; MakeRsaKey takes a null d as the sign of
// that.
struct RsaParts {
    Bn n, e, d, p, q, dp, dq, qi;
};

// Builds an OpenSSL key from its numbers; a public key when d is absent.
EVP_PKEY* MakeRsaKey(const RsaParts& parts) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld) return nullptr;
    // The builder keeps pointers to these numbers and does not copy them until
    // OSSL_PARAM_BLD_to_param, so parts must stay alive until then.
    bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, parts.n.get()) &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, parts.e.get());
    // The private numbers go in as a group; both private blob parsers fill all six before they
    // report success.
    if (ok && parts.d) {
        ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, parts.d.get()) &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, parts.p.get()) &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, parts.q.get()) &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, parts.dp.get()) &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, parts.dq.get()) &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts.qi.get());
    }
    if (!ok) return nullptr;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    // The selection must agree with what was pushed above, so it hangs on the same test of d.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, parts.d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return nullptr;
    }
    // The key has its own copies of the numbers. Ownership passes to the caller, who must free it.
    return pkey;
}

// The private numbers that "RSAPRIVATEBLOB" leaves out, derived from e, p and q.
bool CompleteFromPrimes(RsaParts& parts) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    Bn product(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
    parts.d.reset(BN_new());
    parts.dp.reset(BN_new());
    parts.dq.reset(BN_new());
    parts.qi.reset(BN_new());
    if (!ctx || !product || !p1 || !q1 || !phi || !parts.d || !parts.dp || !parts.dq || !parts.qi) return false;
    // Checked before anything is derived: if p times q is not n, a d computed from these primes
    // would not fit the modulus.
    if (!BN_mul(product.get(), parts.p.get(), parts.q.get(), ctx.get()) || BN_cmp(product.get(), parts.n.get()) != 0 ||
        BN_is_zero(parts.n.get())) {
        return false;
    }
    // The order matters, as each step feeds the next. With p=11, q=3 and e=3: phi is 10*2=20, d is
    // 7 because 3*7=21 leaves 1, dp is 7 mod 10 = 7, dq is 7 mod 2 = 1, and qi is 4 because 3*4=12
    // leaves 1 mod 11. If e shares a factor with phi there is no inverse and the chain ends in
    // false.
    return BN_sub(p1.get(), parts.p.get(), BN_value_one()) && BN_sub(q1.get(), parts.q.get(), BN_value_one()) &&
           BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) &&
           BN_mod_inverse(parts.d.get(), parts.e.get(), phi.get(), ctx.get()) &&
           BN_mod(parts.dp.get(), parts.d.get(), p1.get(), ctx.get()) &&
           BN_mod(parts.dq.get(), parts.d.get(), q1.get(), ctx.get()) &&
           BN_mod_inverse(parts.qi.get(), parts.q.get(), parts.p.get(), ctx.get());
}

// The CryptoAPI blob brings its own d and CRT values, so only n = p*q is tested here; the others
// are tested by PairBelongsTogether once the key is built. The zero test is needed because a zero
// prime and a zero modulus would otherwise match.
bool ProductMatches(const RsaParts& parts) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    Bn product(BN_new());
    return ctx && product && BN_mul(product.get(), parts.p.get(), parts.q.get(), ctx.get()) &&
           !BN_is_zero(parts.n.get()) && BN_cmp(product.get(), parts.n.get()) == 0;
}

// Whether d and the CRT values belong to n, p and q; a key that fails signs with signatures its
// own public half refuses.
bool PairBelongsTogether(EVP_PKEY* pkey) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    const bool sound = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
    // A failed check leaves entries in this thread's OpenSSL error queue, where a later reader
    // could take them for its own.
    ERR_clear_error();
    return sound;
}

// Reads consecutive parts of a blob, refusing to pass its end.
class BlobReader {
public:
    // Borrows the data, which must outlive the reader and any pointer returned by Take.
    BlobReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    const unsigned char* Take(std::size_t n) {
        // Written as a subtraction because pos_ never exceeds size_, so it cannot wrap, while pos_
        // + n could for a huge length. A refused Take leaves the position unchanged, so a smaller
        // one may still succeed.
        if (n > size_ - pos_) return nullptr;
        const unsigned char* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    // Copies in the host's byte order and leaves *value untouched when the data runs out.
    bool TakeUlong(ULONG* value) {
        const unsigned char* p = Take(sizeof(ULONG));
        if (p) std::memcpy(value, p, sizeof(ULONG));
        return p != nullptr;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    // Never greater than size_; Take relies on this.
    std::size_t pos_ = 0;
};

// Expects the header, the public exponent, the modulus and, for a private blob, the two primes,
// with lengths taken from the header. A public blob ends the work after n and e; a private one
// gets its remaining numbers from CompleteFromPrimes.
NTSTATUS ParseRsaBlob(bool privateBlob, const unsigned char* blob, ULONG cbBlob, RsaParts* parts) {
    BlobReader reader(blob, cbBlob);
    BCRYPT_RSAKEY_BLOB header{};
    const unsigned char* raw = reader.Take(sizeof header);
    if (!raw) return STATUS_INVALID_PARAMETER;
    // Copied out because the caller's bytes need not be aligned for the struct.
    std::memcpy(&header, raw, sizeof header);
    // The magic must match the type the caller named, so a private blob is not accepted as a
    // public one or the reverse.
    if (header.Magic != (privateBlob ? BCRYPT_RSAPRIVATE_MAGIC : BCRYPT_RSAPUBLIC_MAGIC) || header.cbPublicExp == 0 ||
        header.cbModulus == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const unsigned char* e = reader.Take(header.cbPublicExp);
    const unsigned char* n = reader.Take(header.cbModulus);
    // Both need testing: if the exponent's length overruns the blob, the position stays put and a
    // shorter modulus can still be taken.
    if (!e || !n) return STATUS_INVALID_PARAMETER;
    parts->e = BigEndian(e, header.cbPublicExp);
    parts->n = BigEndian(n, header.cbModulus);
    if (!parts->e || !parts->n) return STATUS_NO_MEMORY;
    if (!privateBlob) return STATUS_SUCCESS;
    // Only the primes are read; whatever trails behind them is not part of this blob type.
    if (header.cbPrime1 == 0 || header.cbPrime2 == 0) return STATUS_INVALID_PARAMETER;
    const unsigned char* p = reader.Take(header.cbPrime1);
    const unsigned char* q = reader.Take(header.cbPrime2);
    if (!p || !q) return STATUS_INVALID_PARAMETER;
    parts->p = BigEndian(p, header.cbPrime1);
    parts->q = BigEndian(q, header.cbPrime2);
    if (!parts->p || !parts->q) return STATUS_NO_MEMORY;
    return CompleteFromPrimes(*parts) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The CryptoAPI private key blob: BLOBHEADER (type 7, version 2), RSAPUBKEY ("RSA2", bit
// length, 32-bit public exponent), then modulus, the primes, the CRT exponents, the
// coefficient and the private exponent, each little-endian and of fixed length.
NTSTATUS ParseCapiPrivateBlob(const unsigned char* blob, ULONG cbBlob, RsaParts* parts) {
    constexpr unsigned char kPrivateKeyBlob = 0x07;
    constexpr unsigned char kBlobVersion = 0x02;
    BlobReader reader(blob, cbBlob);
    // Of these eight bytes only the type and version are checked.
    const unsigned char* header = reader.Take(8);
    ULONG magic = 0, bitLength = 0, publicExponent = 0;
    // A bit length that is not a multiple of 8 is refused because the sizes below count whole
    // bytes.
    if (!header || header[0] != kPrivateKeyBlob || header[1] != kBlobVersion || !reader.TakeUlong(&magic) ||
        !reader.TakeUlong(&bitLength) || !reader.TakeUlong(&publicExponent) || magic != BCRYPT_RSAPRIVATE_MAGIC ||
        bitLength == 0 || bitLength % 8 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::size_t full = bitLength / 8;
    // Rounded up for an odd byte count: 2048 bits give 256 and 128, 1032 bits give 129 and 65.
    const std::size_t half = (full + 1) / 2;
    const unsigned char* n = reader.Take(full);
    const unsigned char* p = reader.Take(half);
    const unsigned char* q = reader.Take(half);
    const unsigned char* dp = reader.Take(half);
    const unsigned char* dq = reader.Take(half);
    const unsigned char* qi = reader.Take(half);
    const unsigned char* d = reader.Take(full);
    // Testing the last part covers them all. Once a Take fails, fewer bytes remain than it asked
    // for, and d asks for full bytes, at least as many as any part before it, so d fails too.
    if (!d) return STATUS_INVALID_PARAMETER;
    // Copying the value back restores the bytes as they stood in the blob, which is the order
    // LittleEndian expects on any host.
    unsigned char e[4];
    std::memcpy(e, &publicExponent, sizeof e);
    parts->e = LittleEndian(e, sizeof e);
    parts->n = LittleEndian(n, full);
    parts->p = LittleEndian(p, half);
    parts->q = LittleEndian(q, half);
    parts->dp = LittleEndian(dp, half);
    parts->dq = LittleEndian(dq, half);
    parts->qi = LittleEndian(qi, half);
    parts->d = LittleEndian(d, full);
    if (!parts->e || !parts->n || !parts->p || !parts->q || !parts->dp || !parts->dq || !parts->qi || !parts->d) {
        return STATUS_NO_MEMORY;
    }
    return ProductMatches(*parts) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Builds T on the heap when storage is null, otherwise inside the caller's buffer. *status is
// written only on failure, so callers set it to success first. T must have an ownsStorage member.
template <class T>
T* PlaceObject(PUCHAR storage, ULONG cbStorage, NTSTATUS* status) {
    if (!storage) {
        T* object = new (std::nothrow) T();
        if (!object)
            *status = STATUS_NO_MEMORY;
        else
            object->ownsStorage = true;
        return object;
    }
    if (cbStorage < sizeof(T)) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return nullptr;
    }
    // Constructing an object at a misaligned address is undefined behaviour, so the buffer is
    // refused.
    if (reinterpret_cast<std::uintptr_t>(storage) % alignof(T) != 0) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    // The parentheses zero the tag first, so the object starts as Dead; the caller must set kind
    // and alg before handing out the handle. ownsStorage stays false.
    return new (storage) T();
}

// Ends the object and, if it came from the heap, its memory. What it refers to or holds in secret
// must be released or wiped by the caller beforehand.
template <class T>
void ReleasePlaced(T* object) {
    if (object->ownsStorage) {
        delete object;
        return;
    }
    object->~T();
    // Written after the object's end, into the caller's storage, where the compiler cannot
    // drop it as a dead store.
    constexpr Kind kDead = Kind::Dead;
    std::memcpy(static_cast<void*>(object), &kDead, sizeof kDead);
}

// Serves both directions. OpenSSL's own padding is switched off and the padding is added and
// checked here, which lets bad padding be told apart from other failures. The output and the
// chaining value change only on success.
NTSTATUS AesCrypt(AesKeyObject& key, bool encrypt, PUCHAR in, ULONG cbIn, PUCHAR iv, ULONG cbIV, PUCHAR out,
                  ULONG cbOut, ULONG* pcbResult, ULONG flags) {
    if (!pcbResult || (flags & ~BCRYPT_BLOCK_PADDING) != 0 || (cbIn != 0 && !in)) return STATUS_INVALID_PARAMETER;
    if (iv && cbIV != kAesBlock) return STATUS_INVALID_PARAMETER;
    const bool pad = (flags & BCRYPT_BLOCK_PADDING) != 0;
    std::size_t needed = cbIn;
    if (encrypt) {
        if (!pad && cbIn % kAesBlock != 0) return STATUS_INVALID_BUFFER_SIZE;
        // Padding adds 1 to 16 bytes, a whole block when the input already fits: 20 bytes become
        // 32, and 32 become 48.
        if (pad) needed = (cbIn / kAesBlock + 1) * kAesBlock;
    } else if (cbIn % kAesBlock != 0 || (pad && cbIn == 0)) {
        // A padded message has at least one block, since even empty input is padded on encryption.
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (needed > 0xFFFFFFFFu) return STATUS_INVALID_BUFFER_SIZE;
    // For decryption the size query reports the ciphertext length, an upper limit, because the
    // padding length is unknown until the data is decrypted.
    if (!out) {
        *pcbResult = static_cast<ULONG>(needed);
        return STATUS_SUCCESS;
    }
    // Decryption checks its buffer later, against the length without padding, so a buffer that
    // just holds the plaintext is enough.
    if (encrypt && cbOut < needed) return STATUS_BUFFER_TOO_SMALL;

    // Input and output may be the same buffer; work on a copy.
    std::vector<unsigned char> data(in, in + cbIn);
    // Each added byte holds the number of bytes added: 20 bytes of input get twelve bytes of value
    // 12.
    if (encrypt && pad) data.resize(needed, static_cast<unsigned char>(needed - cbIn));
    std::vector<unsigned char> result(data.size());
    // When the caller passes an IV, the new chaining value is written back into that buffer and
    // the key's own is left alone.
    unsigned char* chain = iv ? iv : key.chain;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, tail = 0;
    // The data is a whole number of blocks and padding is off, so the update call yields all the
    // output, the final call adds nothing, and result needs no spare block.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), AesCipher(key), nullptr, key.key, chain, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), result.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), result.data() + written, &tail) != 1) {
        OPENSSL_cleanse(data.data(), data.size());
        return STATUS_INTERNAL_ERROR;
    }

    std::size_t length = result.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (!encrypt && pad) {
        // result cannot be empty here, because padded decryption of zero bytes was refused above.
        const unsigned char padLength = result.back();
        bool valid = padLength >= 1 && padLength <= kAesBlock;
        // Walks back from the end: a final byte of 3 requires the last three bytes all to be 3,
        // and a mismatch in any of them makes the padding invalid.
        for (std::size_t i = 0; valid && i < padLength; ++i) valid = result[result.size() - 1 - i] == padLength;
        if (!valid)
            status = STATUS_DATA_ERROR;
        else
            length -= padLength;
    }
    // Comes before the chaining value is updated, so the caller can repeat the call with a larger
    // buffer and get the same plaintext.
    if (status == STATUS_SUCCESS && cbOut < length) status = STATUS_BUFFER_TOO_SMALL;
    if (status == STATUS_SUCCESS) {
        // CBC continues from the last ciphertext block, which is the output when encrypting and
        // the input when decrypting. Empty input has no such block and leaves the chaining value
        // as it was.
        if (!data.empty()) {
            const std::vector<unsigned char>& cipherText = encrypt ? result : data;
            std::memcpy(chain, cipherText.data() + cipherText.size() - kAesBlock, kAesBlock);
        }
        if (length) std::memcpy(out, result.data(), length);
        *pcbResult = static_cast<ULONG>(length);
    }
    OPENSSL_cleanse(data.data(), data.size());
    OPENSSL_cleanse(result.data(), result.size());
    return status;
}

// The output is as long as the modulus whatever the message length, so the size query needs no
// encryption.
NTSTATUS RsaEncrypt(RsaKeyObject& key, PUCHAR in, ULONG cbIn, PUCHAR out, ULONG cbOut, ULONG* pcbResult, ULONG flags) {
    if (!pcbResult || (cbIn != 0 && !in)) return STATUS_INVALID_PARAMETER;
    if (flags != BCRYPT_PAD_PKCS1) return STATUS_NOT_SUPPORTED;
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key.pkey));
    if (cbIn + kPkcs1Overhead > size) return STATUS_INVALID_PARAMETER;
    if (!out) {
        *pcbResult = static_cast<ULONG>(size);
        return STATUS_SUCCESS;
    }
    if (cbOut < size) return STATUS_BUFFER_TOO_SMALL;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr));
    // Goes in as the buffer's capacity and comes back as the number of bytes produced.
    std::size_t written = cbOut;
    // Gives OpenSSL a valid pointer when the message is empty and in is null.
    static const unsigned char kNothing = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), out, &written, in ? in : &kNothing, cbIn) <= 0) {
        return STATUS_INTERNAL_ERROR;
    }
    *pcbResult = static_cast<ULONG>(written);
    return STATUS_SUCCESS;
}

NTSTATUS RsaDecrypt(RsaKeyObject& key, PUCHAR in, ULONG cbIn, PUCHAR out, ULONG cbOut, ULONG* pcbResult, ULONG flags) {
    if (!pcbResult || !in || !key.hasPrivate) return STATUS_INVALID_PARAMETER;
    if (flags != BCRYPT_PAD_PKCS1) return STATUS_NOT_SUPPORTED;
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key.pkey));
    // An RSA ciphertext is exactly as long as the modulus.
    if (cbIn != size) return STATUS_INVALID_PARAMETER;
    // The size query decrypts too, so that it can report the plaintext's own length.
    std::vector<unsigned char> plain(size);
    std::size_t length = plain.size();
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return STATUS_INTERNAL_ERROR;
    }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // A wrong key or damaged ciphertext must fail, not decrypt to random bytes.
    unsigned int implicitRejection = 0;
    OSSL_PARAM rejection[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicitRejection),
                              OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx.get(), rejection);
#endif
    // Damaged data and a wrong key end up here and are reported as a data error, apart from the
    // setup failures above.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, in, cbIn) <= 0) return STATUS_DATA_ERROR;
    NTSTATUS status = STATUS_SUCCESS;
    // A null out is the size query and goes to the other branch, which reports the length without
    // copying.
    if (out && cbOut < length) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        if (out && length) std::memcpy(out, plain.data(), length);
        *pcbResult = static_cast<ULONG>(length);
    }
    // The scratch buffer holds the plaintext even when only the size was asked for.
    OPENSSL_cleanse(plain.data(), plain.size());
    return status;
}

// Argument checks shared by signing and verifying: PKCS#1 v1.5 only, a digest that is known, and a
// hash of that digest's length, 32 bytes for SHA-256. A null result comes with *status set; on
// success *status is not touched.
const EVP_MD* SignatureDigest(void* paddingInfo, ULONG cbHash, ULONG flags, NTSTATUS* status) {
    if (flags != BCRYPT_PAD_PKCS1) {
        *status = STATUS_NOT_SUPPORTED;
        return nullptr;
    }
    auto* info = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo);
    const EVP_MD* md = info ? DigestByName(info->pszAlgId) : nullptr;
    // A missing name is tested first because DigestByName returns null both for no name and for an
    // unknown one.
    if (!info || !info->pszAlgId)
        *status = STATUS_INVALID_PARAMETER;
    else if (!md)
        *status = STATUS_NOT_SUPPORTED;
    else if (cbHash != static_cast<ULONG>(EVP_MD_get_size(md)))
        *status = STATUS_INVALID_PARAMETER;
    else
        return md;
    return nullptr;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
    if (!phAlgorithm || !pszAlgId || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    // A null implementation name selects this layer; the only name accepted is that of the
    // primitive provider.
    if (pszImplementation && !SameText(pszImplementation, MS_PRIMITIVE_PROVIDER)) return STATUS_NOT_FOUND;
    Alg alg;
    if (SameText(pszAlgId, BCRYPT_RSA_ALGORITHM))
        alg = Alg::Rsa;
    else if (SameText(pszAlgId, BCRYPT_AES_ALGORITHM))
        alg = Alg::Aes;
    else if (SameText(pszAlgId, BCRYPT_SHA256_ALGORITHM))
        alg = Alg::Sha256;
    else
        return STATUS_NOT_FOUND;
    // Each open makes an object of its own, so each handle needs its own close.
    auto* object = new (std::nothrow) AlgorithmObject();
    if (!object) return STATUS_NO_MEMORY;
    object->kind = Kind::Algorithm;
    object->alg = alg;
    *phAlgorithm = object;
    return STATUS_SUCCESS;
}

// Keys and hashes made through the provider do not refer to it and stay usable after it is closed.
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
    AlgorithmObject* object = AsAlgorithm(hAlgorithm);
    if (!object) return STATUS_INVALID_HANDLE;
    delete object;
    return STATUS_SUCCESS;
}

// Chooses by the object's kind, then by property name and algorithm. A combination that is not
// listed leaves the switch and is reported as not supported.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG) {
    Object* object = AsObject(hObject);
    if (!object) return STATUS_INVALID_HANDLE;
    if (!pszProperty) return STATUS_INVALID_PARAMETER;
    const bool aes = object->alg == Alg::Aes;
    switch (object->kind) {
        case Kind::Algorithm:
            // The storage size to pass to BCryptImportKey, or to BCryptCreateHash in the SHA-256
            // case below. RSA has no such answer because its keys take no caller storage.
            if (SameText(pszProperty, BCRYPT_OBJECT_LENGTH) && aes)
                return WriteUlong(sizeof(AesKeyObject), pbOutput, cbOutput, pcbResult);
            if (SameText(pszProperty, BCRYPT_OBJECT_LENGTH) && object->alg == Alg::Sha256)
                return WriteUlong(sizeof(HashObject), pbOutput, cbOutput, pcbResult);
            if (SameText(pszProperty, BCRYPT_HASH_LENGTH) && object->alg == Alg::Sha256)
                return WriteUlong(kSha256Length, pbOutput, cbOutput, pcbResult);
            if (SameText(pszProperty, BCRYPT_BLOCK_LENGTH) && aes)
                return WriteUlong(kAesBlock, pbOutput, cbOutput, pcbResult);
            if (SameText(pszProperty, BCRYPT_CHAINING_MODE) && aes)
                return WriteText(BCRYPT_CHAIN_MODE_CBC, pbOutput, cbOutput, pcbResult);
            break;
        case Kind::Key:
            if (SameText(pszProperty, BCRYPT_KEY_STRENGTH) && object->alg == Alg::Rsa)
                return WriteUlong(static_cast<ULONG>(EVP_PKEY_get_bits(static_cast<RsaKeyObject*>(object)->pkey)),
                                  pbOutput, cbOutput, pcbResult);
            // Reported in bits: a 32-byte key gives 256.
            if (SameText(pszProperty, BCRYPT_KEY_STRENGTH) && aes)
                return WriteUlong(static_cast<ULONG>(static_cast<AesKeyObject*>(object)->keyLength * 8), pbOutput,
                                  cbOutput, pcbResult);
            if (SameText(pszProperty, BCRYPT_BLOCK_LENGTH) && aes)
                return WriteUlong(kAesBlock, pbOutput, cbOutput, pcbResult);
            if (SameText(pszProperty, BCRYPT_CHAINING_MODE) && aes)
                return WriteText(BCRYPT_CHAIN_MODE_CBC, pbOutput, cbOutput, pcbResult);
            break;
        case Kind::Hash:
            if (SameText(pszProperty, BCRYPT_HASH_LENGTH))
                return WriteUlong(kSha256Length, pbOutput, cbOutput, pcbResult);
            break;
        // AsObject has already refused this tag; the case completes the switch over Kind.
        case Kind::Dead:
            break;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput, ULONG) {
    Object* object = AsObject(hObject);
    if (!object) return STATUS_INVALID_HANDLE;
    if (!pszProperty) return STATUS_INVALID_PARAMETER;
    // Only AES providers and AES keys have anything to set.
    if (object->alg != Alg::Aes || object->kind == Kind::Hash) return STATUS_NOT_SUPPORTED;
    if (SameText(pszProperty, BCRYPT_CHAINING_MODE)) {
        // CBC is the one chaining mode this layer provides.
        std::wstring mode;
        if (!ReadText(pbInput, cbInput, &mode)) return STATUS_INVALID_PARAMETER;
        // Nothing is stored: CBC is already in force, so asking for it succeeds and any other mode
        // is refused.
        return mode == BCRYPT_CHAIN_MODE_CBC ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    // Applies to keys only, since a provider has no chaining value. It replaces the running one,
    // so the next call without an IV begins a new CBC sequence.
    if (SameText(pszProperty, BCRYPT_INITIALIZATION_VECTOR) && object->kind == Kind::Key) {
        if (!pbInput || cbInput != kAesBlock) return STATUS_INVALID_PARAMETER;
        std::memcpy(static_cast<AesKeyObject*>(object)->chain, pbInput, kAesBlock);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                         BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbInput, ULONG cbInput,
                         ULONG dwFlags) {
    auto* alg = As<AlgorithmObject>(hAlgorithm, Kind::Algorithm, Alg::Aes);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (hImportKey) return STATUS_NOT_SUPPORTED;
    if (!phKey || !pszBlobType || !pbInput || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (!SameText(pszBlobType, BCRYPT_KEY_DATA_BLOB)) return STATUS_NOT_SUPPORTED;
    BCRYPT_KEY_DATA_BLOB_HEADER header{};
    if (cbInput < sizeof header) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, pbInput, sizeof header);
    // The key data must fill the rest of the blob exactly; trailing bytes are refused. The
    // subtraction cannot wrap because the header's size was checked above.
    if (header.dwMagic != BCRYPT_KEY_DATA_BLOB_MAGIC || header.dwVersion != BCRYPT_KEY_DATA_BLOB_VERSION1 ||
        (header.cbKeyData != 16 && header.cbKeyData != 24 && header.cbKeyData != 32) ||
        cbInput - sizeof header != header.cbKeyData) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Comes after all checks on the blob, so a refused blob leaves the caller's storage untouched.
    auto* key = PlaceObject<AesKeyObject>(pbKeyObject, cbKeyObject, &status);
    if (!key) return status;
    key->kind = Kind::Key;
    key->alg = Alg::Aes;
    key->keyLength = header.cbKeyData;
    // The key bytes are copied, so the caller may wipe or free the blob afterwards.
    std::memcpy(key->key, pbInput + sizeof header, header.cbKeyData);
    *phKey = key;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    if (!As<AlgorithmObject>(hAlgorithm, Kind::Algorithm, Alg::Rsa)) return STATUS_INVALID_HANDLE;
    if (hImportKey) return STATUS_NOT_SUPPORTED;
    if (!phKey || !pszBlobType || !pbInput || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    // All three blob types are parsed into the same numbers, which leaves one way to build the key
    // below.
    RsaParts parts;
    bool hasPrivate = true;
    NTSTATUS status;
    if (SameText(pszBlobType, BCRYPT_RSAPUBLIC_BLOB)) {
        hasPrivate = false;
        status = ParseRsaBlob(false, pbInput, cbInput, &parts);
    } else if (SameText(pszBlobType, BCRYPT_RSAPRIVATE_BLOB)) {
        status = ParseRsaBlob(true, pbInput, cbInput, &parts);
    } else if (SameText(pszBlobType, LEGACY_RSAPRIVATE_BLOB)) {
        status = ParseCapiPrivateBlob(pbInput, cbInput, &parts);
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    if (!BCRYPT_SUCCESS(status)) return status;
    // A bare pointer until the key object takes it over, so each failure in between has to free
    // it.
    EVP_PKEY* pkey = MakeRsaKey(parts);
    if (!pkey) return STATUS_INVALID_PARAMETER;
    if (hasPrivate && !PairBelongsTogether(pkey)) {
        EVP_PKEY_free(pkey);
        return STATUS_INVALID_PARAMETER;
    }
    auto* key = new (std::nothrow) RsaKeyObject();
    if (!key) {
        EVP_PKEY_free(pkey);
        return STATUS_NO_MEMORY;
    }
    key->kind = Kind::Key;
    key->alg = Alg::Rsa;
    key->pkey = pkey;
    key->hasPrivate = hasPrivate;
    *phKey = key;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
    Object* object = AsObject(hKey);
    if (!object || object->kind != Kind::Key) return STATUS_INVALID_HANDLE;
    if (object->alg == Alg::Rsa) {
        auto* key = static_cast<RsaKeyObject*>(object);
        // Null if the key never verified anything, which the free call accepts.
        EVP_PKEY_CTX_free(key->verifyCtx);
        EVP_PKEY_free(key->pkey);
        // The mutex goes with the key, so no other thread may still be using this handle.
        delete key;
    } else {
        auto* key = static_cast<AesKeyObject*>(object);
        // Must come before ReleasePlaced, after which the memory belongs to the heap or the caller
        // again.
        OPENSSL_cleanse(key->key, sizeof key->key);
        ReleasePlaced(key);
    }
    return STATUS_SUCCESS;
}

// The key's algorithm decides the path. The unnamed padding argument is ignored, since PKCS#1
// encryption padding has no parameters, and the IV has no meaning for RSA.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void*, PUCHAR pbIV, ULONG cbIV,
                       PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    if (auto* aes = As<AesKeyObject>(hKey, Kind::Key, Alg::Aes))
        return AesCrypt(*aes, true, pbInput, cbInput, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
    if (auto* rsa = As<RsaKeyObject>(hKey, Kind::Key, Alg::Rsa))
        return RsaEncrypt(*rsa, pbInput, cbInput, pbOutput, cbOutput, pcbResult, dwFlags);
    return STATUS_INVALID_HANDLE;
}

// Same choice as in BCryptEncrypt; the RSA path also requires a private key.
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void*, PUCHAR pbIV, ULONG cbIV,
                       PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    if (auto* aes = As<AesKeyObject>(hKey, Kind::Key, Alg::Aes))
        return AesCrypt(*aes, false, pbInput, cbInput, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
    if (auto* rsa = As<RsaKeyObject>(hKey, Kind::Key, Alg::Rsa))
        return RsaDecrypt(*rsa, pbInput, cbInput, pbOutput, cbOutput, pcbResult, dwFlags);
    return STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
    if (!As<AlgorithmObject>(hAlgorithm, Kind::Algorithm, Alg::Sha256)) return STATUS_INVALID_HANDLE;
    if (!phHash || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (pbSecret || cbSecret) return STATUS_NOT_SUPPORTED;  // no HMAC provider here
    NTSTATUS status = STATUS_SUCCESS;
    auto* hash = PlaceObject<HashObject>(pbHashObject, cbHashObject, &status);
    if (!hash) return status;
    hash->kind = Kind::Hash;
    hash->alg = Alg::Sha256;
    hash->ctx = EVP_MD_CTX_new();
    // On failure the context, possibly null, is freed before the object that points to it, and
    // *phHash is not written.
    if (!hash->ctx || !Sha256() || EVP_DigestInit_ex(hash->ctx, Sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(hash->ctx);
        ReleasePlaced(hash);
        return STATUS_NO_MEMORY;
    }
    *phHash = hash;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    auto* hash = As<HashObject>(hHash, Kind::Hash, Alg::Sha256);
    if (!hash) return STATUS_INVALID_HANDLE;
    // An empty chunk is accepted even with a null pointer and leaves the digest as it was.
    if ((cbInput != 0 && !pbInput) || dwFlags != 0 || hash->finished) return STATUS_INVALID_PARAMETER;
    if (cbInput != 0 && EVP_DigestUpdate(hash->ctx, pbInput, cbInput) != 1) return STATUS_INTERNAL_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
    auto* hash = As<HashObject>(hHash, Kind::Hash, Alg::Sha256);
    if (!hash) return STATUS_INVALID_HANDLE;
    // The buffer must be exactly 32 bytes; a larger one is refused too.
    if (!pbOutput || cbOutput != kSha256Length || dwFlags != 0 || hash->finished) return STATUS_INVALID_PARAMETER;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash->ctx, pbOutput, &length) != 1) return STATUS_INTERNAL_ERROR;
    // From here on the handle can still be queried and must still be destroyed, but takes no more
    // data.
    hash->finished = true;
    return STATUS_SUCCESS;
}

// Works for finished and unfinished hashes alike.
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
    auto* hash = As<HashObject>(hHash, Kind::Hash, Alg::Sha256);
    if (!hash) return STATUS_INVALID_HANDLE;
    EVP_MD_CTX_free(hash->ctx);
    ReleasePlaced(hash);
    return STATUS_SUCCESS;
}

// Signs a digest the caller has already computed; no data is hashed here. Each call uses its own
// context and so needs no lock.
NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    auto* key = As<RsaKeyObject>(hKey, Kind::Key, Alg::Rsa);
    if (!key) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    const EVP_MD* md = SignatureDigest(pPaddingInfo, cbInput, dwFlags, &status);
    if (!md) return status;
    if (!pcbResult || !pbInput || !key->hasPrivate) return STATUS_INVALID_PARAMETER;
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key->pkey));
    // Comes after the checks above, so even a size query needs a hash, valid padding info and a
    // private key.
    if (!pbOutput) {
        *pcbResult = static_cast<ULONG>(size);
        return STATUS_SUCCESS;
    }
    if (cbOutput < size) return STATUS_BUFFER_TOO_SMALL;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
    std::size_t written = cbOutput;
    // Setting the digest makes OpenSSL wrap the hash in the structure that names SHA-256 before
    // padding it; verification sets the same.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), pbOutput, &written, pbInput, cbInput) <= 0) {
        return STATUS_INTERNAL_ERROR;
    }
    *pcbResult = static_cast<ULONG>(written);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
    auto* key = As<RsaKeyObject>(hKey, Kind::Key, Alg::Rsa);
    if (!key) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    const EVP_MD* md = SignatureDigest(pPaddingInfo, cbHash, dwFlags, &status);
    if (!md) return status;
    if (!pbHash || !pbSignature) return STATUS_INVALID_PARAMETER;
    // A signature of another length cannot belong to this key, so it counts as invalid, not as a
    // bad argument.
    if (cbSignature != static_cast<ULONG>(EVP_PKEY_get_size(key->pkey))) return STATUS_INVALID_SIGNATURE;
    // Held until the return because the verification itself uses the shared context; verifications
    // with one key run one at a time.
    std::lock_guard<std::mutex> lock(key->verifyMutex);
    // The context keeps the digest of its first use. That holds because SignatureDigest lets only
    // SHA-256 through; a second digest would need a context of its own.
    if (!key->verifyCtx) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
        if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
            return STATUS_INTERNAL_ERROR;
        }
        // Stored only when fully set up, so after a failure the next call starts afresh.
        key->verifyCtx = ctx.release();
    }
    // Only 1 means a match; a mismatch and an error inside OpenSSL are both reported as an invalid
    // signature.
    return EVP_PKEY_verify(key->verifyCtx, pbSignature, cbSignature, pbHash, cbHash) == 1 ? STATUS_SUCCESS
                                                                                          : STATUS_INVALID_SIGNATURE;
}
