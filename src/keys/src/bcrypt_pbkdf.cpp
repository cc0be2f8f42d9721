#include "bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/sha.h>

#include "blowfish_tables.h"
#include "wire.h"

namespace velmora::keys::detail {
namespace {

struct Blowfish {
    std::uint32_t p[18];
    std::uint32_t s[4][256];

    Blowfish() {
        std::memcpy(p, blowfish_initial_p, sizeof p);
        std::memcpy(s, blowfish_initial_s, sizeof s);
    }
    ~Blowfish() { wipe(this, sizeof *this); }

    std::uint32_t f(std::uint32_t x) const {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    }

    void encipher(std::uint32_t& left, std::uint32_t& right) const {
        std::uint32_t l = left ^ p[0];
        std::uint32_t r = right;
        for (int i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ p[i];
            l ^= f(r) ^ p[i + 1];
        }
        left = r ^ p[17];
        right = l;
    }

    // Four bytes big-endian from `data`, wrapping around at its end.
    static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& pos) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos >= data.size()) pos = 0;
            word = (word << 8) | data[pos++];
        }
        return word;
    }

    // The Eksblowfish key schedule with a salt; an empty salt gives the plain expansion.
    void expand(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key) {
        std::size_t pos = 0;
        for (auto& word : p) word ^= stream_word(key, pos);
        std::uint32_t l = 0, r = 0;
        std::size_t spos = 0;
        auto next = [&](std::uint32_t& a, std::uint32_t& b) {
            if (!salt.empty()) {
                l ^= stream_word(salt, spos);
                r ^= stream_word(salt, spos);
            }
            encipher(l, r);
            a = l;
            b = r;
        };
        for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
        for (auto& box : s) {
            for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
        }
    }
};

constexpr std::size_t kHashSize = 32;

void bcrypt_hash(const std::uint8_t (&sha_pass)[SHA512_DIGEST_LENGTH],
                 const std::uint8_t (&sha_salt)[SHA512_DIGEST_LENGTH], std::uint8_t (&out)[kHashSize]) {
    static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
    Blowfish state;
    state.expand(sha_salt, sha_pass);
    for (int i = 0; i < 64; ++i) {
        state.expand({}, sha_salt);
        state.expand({}, sha_pass);
    }
    std::uint32_t data[8];
    std::size_t pos = 0;
    std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), 32);
    for (auto& word : data) word = Blowfish::stream_word(magic, pos);
    for (int i = 0; i < 64; ++i) {
        for (int b = 0; b < 8; b += 2) state.encipher(data[b], data[b + 1]);
    }
    // The words leave in little-endian order (as the reference implementation does).
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 3] = static_cast<std::uint8_t>(data[i] >> 24);
        out[4 * i + 2] = static_cast<std::uint8_t>(data[i] >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(data[i] >> 8);
        out[4 * i + 0] = static_cast<std::uint8_t>(data[i]);
    }
    wipe(data, sizeof data);
}

}  // namespace

bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out) {
    if (rounds < 1 || out.empty() || out.size() > kHashSize * kHashSize || salt.empty() || salt.size() > (1u << 20)) {
        return false;
    }
    const std::size_t key_len = out.size();
    const std::size_t stride = (key_len + kHashSize - 1) / kHashSize;
    std::size_t amount = (key_len + stride - 1) / stride;

    std::uint8_t sha_pass[SHA512_DIGEST_LENGTH];
    std::uint8_t sha_salt[SHA512_DIGEST_LENGTH];
    std::uint8_t tmp[kHashSize];
    std::uint8_t block[kHashSize];
    SHA512(passphrase.data(), passphrase.size(), sha_pass);

    Bytes count_salt(salt.begin(), salt.end());
    count_salt.resize(salt.size() + 4);
    std::size_t left = key_len;
    for (std::uint32_t count = 1; left > 0; ++count) {
        count_salt[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
        count_salt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
        count_salt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
        count_salt[salt.size() + 3] = static_cast<std::uint8_t>(count);

        SHA512(count_salt.data(), count_salt.size(), sha_salt);
        bcrypt_hash(sha_pass, sha_salt, tmp);
        std::memcpy(block, tmp, sizeof block);
        for (unsigned r = 1; r < rounds; ++r) {
            SHA512(tmp, sizeof tmp, sha_salt);
            bcrypt_hash(sha_pass, sha_salt, tmp);
            for (std::size_t j = 0; j < sizeof block; ++j) block[j] ^= tmp[j];
        }
        // Spread this block's bytes over the output with the stride, so that every
        // block of the output depends on every round.
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            std::size_t dest = i * stride + (count - 1);
            if (dest >= key_len) break;
            out[dest] = block[i];
        }
        left -= i;
    }
    wipe(sha_pass, sizeof sha_pass);
    wipe(sha_salt, sizeof sha_salt);
    wipe(tmp, sizeof tmp);
    wipe(block, sizeof block);
    wipe(count_salt);
    return true;
}

}  // namespace velmora::keys::detail
