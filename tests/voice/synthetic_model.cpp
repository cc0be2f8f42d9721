/*
 * Builds a small whisper model file whose decoder output is fixed in advance.
 * write_synthetic_model lists the tensors and sums their sizes before it opens the file, so the
 * vocabulary padding is known by the time the first byte goes out. It then streams magic,
 * dimensions, filters, vocabulary and tensors through Writer, in that order. The size sums and the
 * Writer calls describe the same layout twice, so a change to one needs the same change in the
 * other. The script rests on two tables that share dimension numbers: position rows point along a
 * dimension, and token rows answer to it.
 */
#include "synthetic_model.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

namespace velmora::test {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kBaseTokens = 50257;   // plain text tokens; the loader adds the special ones

// IEEE half from a float in the small range the weights use (no NaN or overflow handling).
std::uint16_t to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    // Moves the exponent from the float bias of 127 to the half bias of 15. For 1.0f the field 127
    // becomes 15 with an empty mantissa, giving 0x3c00; 0.05f gives exponent 10 and mantissa 614,
    // so 0x2a66. The lower 13 mantissa bits are cut off, not rounded.
    const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffff;
    if (exp <= 0) return static_cast<std::uint16_t>(sign);  // flush tiny values to zero
    // 0x7bff is the largest finite half (65504), so large values saturate instead of turning into
    // infinity.
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7bff);
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13));
}

// Appends fields in the host's byte order and counts them, so the final size can be compared with
// the one computed beforehand.
class Writer {
public:
    explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }
    void i32(std::int32_t v) { bytes(&v, 4); }
    void u32(std::uint32_t v) { bytes(&v, 4); }
    void f32(float v) { bytes(&v, 4); }
    void bytes(const void* p, std::size_t n) {
        out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
        // Grows even when the stream has failed, so the count means something only together with
        // ok().
        written_ += n;
    }
    std::uint64_t written() const { return written_; }

    // One tensor: header, name, then values from `fill` (index -> float).
    template <typename Fill>
    void tensor(const std::string& name, std::vector<std::int32_t> ne, bool half, Fill fill) {
        // The three leading integers are the 12 bytes that tensor_bytes counts; the dimensions,
        // the name and the values follow without alignment padding.
        i32(static_cast<std::int32_t>(ne.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        std::size_t count = 1;
        for (auto n : ne) {
            i32(n);
            count *= static_cast<std::size_t>(n);
        }
        bytes(name.data(), name.size());
        if (half) {
            std::vector<std::uint16_t> v(count);
            // `fill` is called once per index in ascending order. Noise depends on that, because
            // it steps its state on each call.
            for (std::size_t i = 0; i < count; ++i) v[i] = to_half(fill(i));
            bytes(v.data(), v.size() * 2);
        } else {
            std::vector<float> v(count);
            for (std::size_t i = 0; i < count; ++i) v[i] = fill(i);
            bytes(v.data(), v.size() * 4);
        }
    }

private:
    std::ofstream out_;
    std::uint64_t written_ = 0;
};

// A fixed pseudo-random sequence in [-scale, scale].
struct Noise {
    std::uint64_t state;
    float scale;
    float operator()(std::size_t) {
        // The index argument is ignored: the value depends on the seed and the number of earlier
        // calls. Unsigned overflow wraps, which the sequence relies on.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Takes the upper 24 bits of the state and divides by 2^24 - 1, so unit covers 0 to 1 with
        // both ends included.
        const float unit = static_cast<float>((state >> 40) & 0xffffff) / 16777215.0f;
        return (unit * 2.0f - 1.0f) * scale;
    }
};

// Must match Writer::tensor byte for byte. For "encoder.conv1.bias" with shape {1, 64} in f32 that
// is 12 + 8 + 18 + 64 * 4 = 294.
std::size_t tensor_bytes(const std::string& name, const std::vector<std::int32_t>& ne, bool half) {
    std::size_t count = 1;
    for (auto n : ne) count *= static_cast<std::size_t>(n);
    return 12 + 4 * ne.size() + name.size() + count * (half ? 2 : 4);
}

struct TensorSpec {
    std::string name;
    std::vector<std::int32_t> ne;
    bool half;
    // How the values are filled: `weight` is noise, `one` and `zero` are constants, and
    // `positions` and `tokens` are noise with the script's pointers set into it.
    enum Kind { weight, one, zero, positions, tokens } kind;
};

// The order of this list is the order in the file, and it also decides which noise seed a tensor
// gets. In each shape the first dimension varies fastest.
std::vector<TensorSpec> tensors(const ModelDims& d) {
    // Only the weight matrices and the token embedding follow ftype; biases, layer norms and
    // positional embeddings stay f32 whatever it says.
    const bool h = d.ftype == 1;
    const std::int32_t s = d.n_audio_state;
    const std::int32_t t = d.n_text_state;
    std::vector<TensorSpec> list{
        {"encoder.positional_embedding", {s, d.n_audio_ctx}, false, TensorSpec::weight},
        {"encoder.conv1.weight", {3, d.n_mels, s}, h, TensorSpec::weight},
        {"encoder.conv1.bias", {1, s}, false, TensorSpec::zero},
        {"encoder.conv2.weight", {3, s, s}, h, TensorSpec::weight},
        {"encoder.conv2.bias", {1, s}, false, TensorSpec::zero},
        {"encoder.ln_post.weight", {s}, false, TensorSpec::one},
        {"encoder.ln_post.bias", {s}, false, TensorSpec::zero},
    };
    // Appends the tensors of one block of width n. With `cross` it is a decoder block, which has a
    // second attention group and zeros in mlp.2.weight and in both out.weight matrices.
    auto block = [&](const std::string& prefix, std::int32_t n, bool cross) {
        // Decoder blocks write nothing into the residual stream (see the header).
        const auto out = cross ? TensorSpec::zero : TensorSpec::weight;
        list.push_back({prefix + "mlp_ln.weight", {n}, false, TensorSpec::one});
        list.push_back({prefix + "mlp_ln.bias", {n}, false, TensorSpec::zero});
        list.push_back({prefix + "mlp.0.weight", {n, 4 * n}, h, TensorSpec::weight});
        list.push_back({prefix + "mlp.0.bias", {4 * n}, false, TensorSpec::zero});
        list.push_back({prefix + "mlp.2.weight", {4 * n, n}, h, out});
        list.push_back({prefix + "mlp.2.bias", {n}, false, TensorSpec::zero});
        for (const std::string& attn :
             cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
            list.push_back({prefix + attn + "_ln.weight", {n}, false, TensorSpec::one});
            list.push_back({prefix + attn + "_ln.bias", {n}, false, TensorSpec::zero});
            list.push_back({prefix + attn + ".query.weight", {n, n}, h, TensorSpec::weight});
            list.push_back({prefix + attn + ".query.bias", {n}, false, TensorSpec::zero});
            list.push_back({prefix + attn + ".key.weight", {n, n}, h, TensorSpec::weight});
            list.push_back({prefix + attn + ".value.weight", {n, n}, h, TensorSpec::weight});
            list.push_back({prefix + attn + ".value.bias", {n}, false, TensorSpec::zero});
            list.push_back({prefix + attn + ".out.weight", {n, n}, h, out});
            list.push_back({prefix + attn + ".out.bias", {n}, false, TensorSpec::zero});
        }
    };
    for (int i = 0; i < d.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", s, false);
    list.push_back({"decoder.positional_embedding", {t, d.n_text_ctx}, false, TensorSpec::positions});
    list.push_back({"decoder.token_embedding.weight", {t, d.n_vocab}, h, TensorSpec::tokens});
    list.push_back({"decoder.ln.weight", {t}, false, TensorSpec::one});
    list.push_back({"decoder.ln.bias", {t}, false, TensorSpec::zero});
    for (int i = 0; i < d.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", t, true);
    return list;
}

// Token i as a short distinct word; the three tokens the recogniser looks up by text sit at
// fixed places.
std::string token(std::int32_t i) {
    // Comes before the generated words so that the script's ids decode to readable text: 1000
    // gives " Hallo", 1001 " Welt".
    if (i >= kScriptFirstToken && i < kScriptFirstToken + 4) return kScriptWords[i - kScriptFirstToken];
    if (i == 220) return " ";
    if (i == 532) return " -";
    if (i == 705) return " '";
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string word = " ";
    std::int32_t n = i;
    // Writes i in base 52, lowest digit first: 0 becomes " aaa", 53 becomes " bba". Three digits
    // cover 140608 values, more than kBaseTokens, so no two generated words are equal.
    for (int k = 0; k < 3; ++k) {
        word += kLetters[n % 52];
        n /= 52;
    }
    return word;
}

}  // namespace

// The dimension of the hidden state that stands for end-of-text, and the one for script
// step k.
constexpr std::int32_t kEndDim = 7;
// Step k uses dimension 8 + k, so n_text_state must be at least 8 plus the number of script
// tokens; a width of 64 leaves room for 56.
constexpr std::int32_t kStepDim = 8;

bool write_synthetic_model(const std::filesystem::path& path, const ModelDims& d, const Script& script,
                           std::optional<std::uint64_t> exact_bytes) {
    const std::int32_t t = d.n_text_state;
    // In a multilingual vocabulary end-of-text is the first id after the plain tokens; in a
    // smaller one it is the last plain token itself.
    const std::int32_t eot = d.n_vocab >= 51865 ? 50257 : 50256;
    // Position p -> the dimension its embedding points along.
    auto position_dim = [&](std::int32_t p) {
        // With the default script, position 3 maps to dimension 8 and position 4 to 9; positions
        // before and after them map to kEndDim.
        const std::int32_t k = p - script.first_position;
        return k >= 0 && k < static_cast<std::int32_t>(script.tokens.size()) ? kStepDim + k : kEndDim;
    };
    const auto list = tensors(d);
    const std::int32_t n_fft = 201;
    // Magic, eleven dimensions, the two filter sizes, the filter values and the vocabulary count.
    // With 80 mels this is 4 + 44 + 8 + 64320 + 4 = 64380 bytes.
    std::uint64_t fixed = 4 + 11 * 4 + 8 + static_cast<std::uint64_t>(d.n_mels) * n_fft * 4 + 4;
    for (const auto& t : list) fixed += tensor_bytes(t.name, t.ne, t.half);
    std::vector<std::string> vocab;
    std::uint64_t vocab_bytes = 0;
    for (std::int32_t i = 0; i < kBaseTokens; ++i) {
        vocab.push_back(token(i));
        vocab_bytes += 4 + vocab.back().size();
    }
    if (exact_bytes) {
        // Checked before the subtraction below, which is unsigned and would wrap. Returning here
        // also leaves a file already at `path` untouched.
        if (fixed + vocab_bytes > *exact_bytes) return false;
        // The padding goes into the last plain token, which the recogniser never needs by text.
        vocab.back() += std::string(*exact_bytes - fixed - vocab_bytes, 'x');
    }

    Writer w(path);
    w.u32(kMagic);
    for (auto v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                   d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, d.ftype}) {
        w.i32(v);
    }
    w.i32(d.n_mels);
    w.i32(n_fft);
    for (std::int32_t m = 0; m < d.n_mels; ++m) {
        // Overlapping triangles over the frequency bins, like a mel filter bank.
        for (std::int32_t f = 0; f < n_fft; ++f) {
            // Centres lie 2.4 bins apart and each triangle reaches 3 bins to either side, so
            // neighbours overlap. Filter 0 peaks at bin 1 with 0.02, and filter 79 is centred at
            // 190.6, still inside the 201 bins.
            const float centre = 1.0f + static_cast<float>(m) * 2.4f;
            const float dist = std::abs(static_cast<float>(f) - centre);
            w.f32(dist < 3.0f ? (3.0f - dist) / 3.0f * 0.02f : 0.0f);
        }
    }
    w.i32(static_cast<std::int32_t>(vocab.size()));
    for (const auto& word : vocab) {
        w.u32(static_cast<std::uint32_t>(word.size()));
        w.bytes(word.data(), word.size());
    }
    // Each tensor that uses noise takes the next seed, starting at 21, so equal shapes still get
    // different values. Constant tensors take none.
    std::uint64_t seed = 20;
    // The loop variable below hides the outer t, so the lambdas read the state width from this
    // copy.
    const std::int32_t tstate = t;
    for (const auto& t : list) {
        switch (t.kind) {
            case TensorSpec::one: w.tensor(t.name, t.ne, t.half, [](std::size_t) { return 1.0f; }); break;
            case TensorSpec::zero: w.tensor(t.name, t.ne, t.half, [](std::size_t) { return 0.0f; }); break;
            case TensorSpec::weight: w.tensor(t.name, t.ne, t.half, Noise{++seed, 0.05f}); break;
            case TensorSpec::positions:
                // Row p (t values) is a strong pointer along the dimension of position p.
                w.tensor(t.name, t.ne, t.half, [&, noise = Noise{++seed, 0.05f}](std::size_t i) mutable {
                    // With a width of 64, index 200 is row 3, dimension 8: the pointer of the
                    // first script word.
                    const auto p = static_cast<std::int32_t>(i / static_cast<std::size_t>(tstate));
                    const auto dim = static_cast<std::int32_t>(i % static_cast<std::size_t>(tstate));
                    // Drawn even where the pointer replaces it, so changing the script leaves the
                    // other values as they were.
                    const float v = noise(i);
                    return dim == position_dim(p) ? 10.0f : v;
                });
                break;
            case TensorSpec::tokens:
                // The script's tokens and end-of-text answer to their dimensions; every other
                // token stays small, so the scripted one wins by a wide margin.
                w.tensor(t.name, t.ne, t.half, [&, noise = Noise{++seed, 0.05f}](std::size_t i) mutable {
                    const auto id = static_cast<std::int32_t>(i / static_cast<std::size_t>(tstate));
                    const auto dim = static_cast<std::int32_t>(i % static_cast<std::size_t>(tstate));
                    const float v = noise(i);
                    // The decoder adds the previous token's row to the position's row, so this 3
                    // must stay well below the 10 used there. At position 4 " Hallo" still brings
                    // 3 along dimension 8, but the position brings 10 along dimension 9, and "
                    // Welt" wins.
                    if (id == eot && dim == kEndDim) return 3.0f;
                    for (std::size_t k = 0; k < script.tokens.size(); ++k) {
                        if (id == script.tokens[k] && dim == kStepDim + static_cast<std::int32_t>(k)) return 3.0f;
                    }
                    return v;
                });
                break;
        }
    }
    // The byte count catches a mismatch between the sums above and what was really written.
    return w.ok() && (!exact_bytes || w.written() == *exact_bytes);
}

std::string describe(const ModelDims& d) {
    return "n_vocab=" + std::to_string(d.n_vocab) + " n_audio_ctx=" + std::to_string(d.n_audio_ctx) +
           " n_audio_state=" + std::to_string(d.n_audio_state) + " n_audio_head=" + std::to_string(d.n_audio_head) +
           " n_audio_layer=" + std::to_string(d.n_audio_layer) + " n_text_ctx=" + std::to_string(d.n_text_ctx) +
           " n_text_state=" + std::to_string(d.n_text_state) + " n_text_head=" + std::to_string(d.n_text_head) +
           " n_text_layer=" + std::to_string(d.n_text_layer) + " n_mels=" + std::to_string(d.n_mels) +
           " ftype=" + std::to_string(d.ftype);
}

}  // namespace velmora::test
