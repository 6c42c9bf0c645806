// The sealed-patch format shared by the stand-in WqCrypt.dll (which opens it)
// and the project's patch tool wqpatch.exe (which makes it): AES-256-GCM from
// Windows CNG, keyed by a host setting, never by anything built into the code.
//
// File layout (all of it, integers little-endian):
//
//   offset  size  field
//   0       4     magic "WQPT"
//   4       4     version, 1
//   8       12    nonce, random for every patch
//   20      n     ciphertext of the whole plaintext (here: a zip archive)
//   20+n    16    GCM tag over the ciphertext, with bytes 0..7 as associated data
//
// The key: 32 bytes written as 64 hexadecimal digits (surrounding white space
// allowed) in a key file. Its path is a host setting: the environment variable
// WQ_PATCH_KEY_FILE, or what the host's control call chose.
//
//   wqpatch::Key key;
//   if (wqpatch::ReadKeyFile(path, key) && wqpatch::Open(key, bytes, plain)) ...
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <stdint.h>
#include <ctype.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "shared/files.h"

namespace wqpatch {

constexpr char kMagic[4] = {'W', 'Q', 'P', 'T'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
// CNG takes one ULONG for the whole text.
constexpr size_t kMaxPlainSize = 0xFFFFFFFFu - kOverhead;

// Wiped when it goes, so that the key does not linger in freed memory.
struct Key {
    std::array<uint8_t, kKeySize> bytes{};
    ~Key() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

inline std::wstring KeyFileFromEnvironment() {
    return standin::EnvironmentPath(L"WQ_PATCH_KEY_FILE");
}

// Patches, the files sealed into them and key files are read whole, up to
// the size of the largest sealed file.
constexpr uint64_t kMaxFileSize = kOverhead + kMaxPlainSize;

inline bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& out) {
    return standin::ReadWholeFile(path, &out, kMaxFileSize);
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 64 hexadecimal digits, optionally surrounded by white space.
inline bool ParseKey(const std::vector<uint8_t>& text, Key& key) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace(text[begin])) ++begin;
    while (end > begin && isspace(text[end - 1])) --end;
    if (end - begin != 2 * kKeySize) return false;
    for (size_t i = 0; i < kKeySize; ++i) {
        int high = HexDigit(static_cast<char>(text[begin + 2 * i]));
        int low = HexDigit(static_cast<char>(text[begin + 2 * i + 1]));
        if (high < 0 || low < 0) return false;
        key.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

inline bool ReadKeyFile(const std::wstring& path, Key& key) {
    if (path.empty()) return false;
    std::vector<uint8_t> text;
    bool ok = ReadWholeFile(path, text) && ParseKey(text, key);
    SecureZeroMemory(text.data(), text.size());
    return ok;
}

inline bool RandomBytes(uint8_t* out, size_t count) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(count),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// An AES-256-GCM key in CNG; closes the provider and the key when it goes.
class GcmCipher {
public:
    explicit GcmCipher(const Key& key) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_AES_ALGORITHM,
                                                        nullptr, 0))) {
            algorithm_ = nullptr;
            return;
        }
        if (!BCRYPT_SUCCESS(BCryptSetProperty(
                algorithm_, BCRYPT_CHAINING_MODE,
                reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
            return;
        DWORD objectSize = 0, written = 0;
        if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm_, BCRYPT_OBJECT_LENGTH,
                                              reinterpret_cast<PUCHAR>(&objectSize),
                                              sizeof objectSize, &written, 0)))
            return;
        keyObject_.resize(objectSize);
        if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(
                algorithm_, &key_, keyObject_.data(), objectSize,
                const_cast<PUCHAR>(key.bytes.data()), kKeySize, 0)))
            key_ = nullptr;
    }
    ~GcmCipher() {
        if (key_) BCryptDestroyKey(key_);
        if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
        SecureZeroMemory(keyObject_.data(), keyObject_.size());
    }
    GcmCipher(const GcmCipher&) = delete;
    GcmCipher& operator=(const GcmCipher&) = delete;

    bool ok() const { return key_ != nullptr; }

    // Encrypts in place and writes the tag; false on any failure.
    bool Seal(const uint8_t* nonce, const uint8_t* aad, size_t aadSize, uint8_t* text,
              size_t size, uint8_t* tag) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        Describe(info, nonce, aad, aadSize, tag);
        ULONG done = 0;
        return BCRYPT_SUCCESS(BCryptEncrypt(key_, text, static_cast<ULONG>(size), &info, nullptr,
                                            0, text, static_cast<ULONG>(size), &done, 0)) &&
               done == size;
    }

    // Decrypts in place; false (and the text is not to be used) when the tag
    // does not match.
    bool Open(const uint8_t* nonce, const uint8_t* aad, size_t aadSize, uint8_t* text,
              size_t size, const uint8_t* tag) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        Describe(info, nonce, aad, aadSize, const_cast<uint8_t*>(tag));
        ULONG done = 0;
        return BCRYPT_SUCCESS(BCryptDecrypt(key_, text, static_cast<ULONG>(size), &info, nullptr,
                                            0, text, static_cast<ULONG>(size), &done, 0)) &&
               done == size;
    }

private:
    static void Describe(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info, const uint8_t* nonce,
                         const uint8_t* aad, size_t aadSize, uint8_t* tag) {
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = const_cast<PUCHAR>(nonce);
        info.cbNonce = kNonceSize;
        info.pbAuthData = const_cast<PUCHAR>(aad);
        info.cbAuthData = static_cast<ULONG>(aadSize);
        info.pbTag = tag;
        info.cbTag = kTagSize;
    }

    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
    std::vector<uint8_t> keyObject_;
};

// plain -> the sealed file's bytes.
inline bool Seal(const Key& key, const std::vector<uint8_t>& plain, std::vector<uint8_t>& out) {
    out.clear();
    if (plain.size() > kMaxPlainSize) return false;
    GcmCipher cipher(key);
    if (!cipher.ok()) return false;
    out.resize(kOverhead + plain.size());
    memcpy(out.data(), kMagic, 4);
    memcpy(out.data() + 4, &kVersion, 4);
    uint8_t* nonce = out.data() + kHeaderSize;
    uint8_t* text = nonce + kNonceSize;
    if (!RandomBytes(nonce, kNonceSize)) return false;
    if (!plain.empty()) memcpy(text, plain.data(), plain.size());
    if (!cipher.Seal(nonce, out.data(), kHeaderSize, text, plain.size(), text + plain.size())) {
        out.clear();
        return false;
    }
    return true;
}

// The sealed file's bytes -> plain, only when they carry this format and were
// sealed under this key unchanged.
inline bool Open(const Key& key, const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain) {
    plain.clear();
    if (sealed.size() < kOverhead || memcmp(sealed.data(), kMagic, 4) != 0) return false;
    uint32_t version;
    memcpy(&version, sealed.data() + 4, 4);
    if (version != kVersion) return false;
    GcmCipher cipher(key);
    if (!cipher.ok()) return false;
    const uint8_t* nonce = sealed.data() + kHeaderSize;
    const size_t size = sealed.size() - kOverhead;
    plain.assign(nonce + kNonceSize, nonce + kNonceSize + size);
    if (!cipher.Open(nonce, sealed.data(), kHeaderSize, plain.data(), size,
                     sealed.data() + sealed.size() - kTagSize)) {
        SecureZeroMemory(plain.data(), plain.size());
        plain.clear();
        return false;
    }
    return true;
}

}  // namespace wqpatch
