// Cipher and digest names, key text, HMAC pads and the HMAC itself against
// OpenSSL's own one-shot HMAC().
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CipherNames, ExactWordsOnlyAndNoneIsARealCipher) {
    testhost::reset();
    testhost::startLibrary(2, 1);
    struct Case {
        const char *word;
        const EVP_CIPHER *want;
    } cases[] = {
        {"aes128gcm", EVP_aes_128_gcm()},
        {"AES128GCM", nullptr},
        {"aes128", nullptr},
        {"aes128gcm ", nullptr},
        {"none", EVP_enc_null()},
        {"nonE", nullptr},
        {"", nullptr},
        {"aes128cfb", EVP_aes_128_cfb128()},
        {"3des", EVP_des_ede3_cbc()},
        {"blowfish", EVP_bf_cbc()},
        {"aes256ofb", EVP_aes_256_ofb()},
        {"aes192ctr", EVP_aes_192_ctr()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getEncrAlg(c.word), c.want) << '"' << c.word << '"';
}

TEST(CipherNames, DigestWordsAndTheLegacyCiphersWork) {
    testhost::reset();
    testhost::startLibrary(2, 1);
    struct Case {
        const char *word;
        const EVP_MD *want;
    } cases[] = {
        {"none", EVP_md_null()}, {"sha256", EVP_sha256()},    {"SHA256", nullptr},
        {"sha", nullptr},        {"sha3224", EVP_sha3_224()}, {"sha3-224", nullptr},
        {"md5", EVP_md5()},      {"sha512", EVP_sha512()},    {"", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getHashAlg(c.word), c.want) << '"' << c.word << '"';
    // The legacy provider is loaded at start-up: its ciphers key and run.
    for (const char *word : {"des", "rc2", "blowfish"}) {
        EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
        unsigned char key[32] = {1}, iv[16] = {}, data[16] = {};
        int outl = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(cc, getEncrAlg(word), nullptr, key, iv), 1) << word;
        EXPECT_EQ(EVP_EncryptUpdate(cc, data, &outl, data, 16), 1) << word;
        EVP_CIPHER_CTX_free(cc);
    }
}

TEST(KeyText, PairsOddDigitsAndNonHexPairs) {
    struct Case {
        const char *text;
        Bytes want; // the buffer starts as 0x77 bytes
        int32_t count;
    } cases[] = {
        {"0a1B2c3d", {0x0a, 0x1b, 0x2c, 0x3d, 0x77}, 4},
        {"", {0x77}, 0},
        {"abc", {0xab, 0x0c, 0x77}, 2},
        {"a", {0x0a, 0x77}, 1},
        {"zz11", {0x77, 0x11, 0x77}, 2},
        {"1g22", {0x01, 0x22, 0x77}, 2},
    };
    for (const Case &c : cases) {
        unsigned char out[8];
        std::memset(out, 0x77, sizeof out);
        EXPECT_EQ(str2key(c.text, out), c.count) << c.text;
        EXPECT_EQ(Bytes(out, out + c.want.size()), c.want) << c.text;
    }
}

TEST(HmacPads, ShortLongAndNullDigestKeys) {
    testhost::reset();
    testhost::startLibrary(2, 1);
    unsigned char key[384];
    // 20 bytes with sha256 (block 64): zero-filled, then ipad and opad blocks.
    for (int i = 0; i < 384; i++)
        key[i] = uint8_t(i < 20 ? 0xa0 + i : 0xee);
    int32_t len = 20;
    myHmacSetup(EVP_sha256(), key, &len);
    EXPECT_EQ(len, 64);
    for (int i = 0; i < 64; i++) {
        uint8_t raw = uint8_t(i < 20 ? 0xa0 + i : 0);
        ASSERT_EQ(key[i], raw ^ 0x36) << i;
        ASSERT_EQ(key[64 + i], raw ^ 0x5c) << i;
    }
    EXPECT_EQ(key[128], 0xee);
    // 80 bytes with sha1 (block 64): cut to the first 64.
    for (int i = 0; i < 80; i++)
        key[i] = uint8_t(i);
    len = 80;
    myHmacSetup(EVP_sha1(), key, &len);
    EXPECT_EQ(len, 64);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(key[i], uint8_t(i) ^ 0x36) << i;
        ASSERT_EQ(key[64 + i], uint8_t(i) ^ 0x5c) << i;
    }
    // The null digest has block length 0: bytes stay, the count becomes 0.
    for (int i = 0; i < 16; i++)
        key[i] = uint8_t(0x10 + i);
    len = 16;
    myHmacSetup(EVP_md_null(), key, &len);
    EXPECT_EQ(len, 0);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(key[i], 0x10 + i);
}

// Keys up to the block length are standard HMAC keys; longer ones are cut to
// the block, not hashed, so they equal HMAC() with the first block only.
TEST(Hmac, EqualsOpenSslOneShotForDigestsAndKeyLengths) {
    testhost::reset();
    testhost::startLibrary(2, 1);
    Bytes msg(300);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = uint8_t(i * 7 + 3);
    EVP_MD_CTX *dc = EVP_MD_CTX_new();
    for (const char *word :
         {"md5", "sha1", "sha224", "sha256", "sha384", "sha512", "sha3224", "sha3512"}) {
        const EVP_MD *md = getHashAlg(word);
        int32_t block = EVP_MD_get_block_size(md);
        for (int32_t keyLen : {0, 1, 20, block - 1, block, block + 16}) {
            unsigned char key[384] = {};
            for (int32_t i = 0; i < keyLen; i++)
                key[i] = uint8_t(0xc3 ^ i);
            Bytes raw(key, key + std::min(keyLen, block));
            int32_t len = keyLen;
            myHmacSetup(md, key, &len);
            unsigned char got[64], want[64];
            unsigned int wantLen = 0;
            ASSERT_EQ(myHmacInit(dc, md, key, len), 1);
            // The message arrives in pieces, as the packet paths feed it.
            ASSERT_EQ(EVP_DigestUpdate(dc, msg.data(), 12), 1);
            ASSERT_EQ(EVP_DigestUpdate(dc, msg.data() + 12, msg.size() - 12), 1);
            ASSERT_EQ(myHmacEnd(dc, md, key, len, got), 1);
            HMAC(md, raw.data(), int(raw.size()), msg.data(), msg.size(), want, &wantLen);
            EXPECT_EQ(Bytes(got, got + wantLen), Bytes(want, want + wantLen))
                << word << " key " << keyLen;
        }
    }
    EVP_MD_CTX_free(dc);
}

} // namespace
