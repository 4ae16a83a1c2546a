// Sealing and opening against a bare AES-256-GCM pass over the same bytes, in the same run.
// The bare pass is the floor: a context, the key and nonce, the 8-byte associated data, one
// update into a buffer allocated outside the loop, and the tag.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

#include "core/crypto/keypair.hpp"
#include "core/crypto/session_keys.hpp"
#include "core/protocol/frame.hpp"

namespace vazodizovo {
namespace {

constexpr auto kDir = Direction::agentToViewer;

const SessionKeys::Key kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::shared_ptr<SessionKeys> newKeys() {
    return std::make_shared<SessionKeys>(kKey, kKey, SessionKeys::FingerprintBytes{});
}

Bytes payload(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return b;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(100)->Arg(64 << 10)->Arg((4 << 20) - 24);
}

// One AES-256-GCM operation the way any caller of EVP would write it.
void bareGcm(bool encrypt, const EVP_CIPHER* cipher, const Bytes& in, Bytes& out, std::uint8_t* tag,
             const std::array<std::uint8_t, 8>& aad) {
    static const std::uint8_t nonce[12] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_CipherInit_ex2(ctx, cipher, kKey.data(), nonce, encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    if (encrypt) {
        EVP_CipherFinal_ex(ctx, nullptr, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    } else {
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        benchmark::DoNotOptimize(EVP_CipherFinal_ex(ctx, nullptr, &len));
    }
    EVP_CIPHER_CTX_free(ctx);
}

struct Cipher {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ~Cipher() { EVP_CIPHER_free(c); }
};

void BM_BareEncrypt(benchmark::State& state) {
    Cipher cipher;
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    Bytes out(plain.size());
    std::uint8_t tag[16];
    const auto aad = Frame::header(MsgType::video, 0, Frame::sealedLength(plain.size()));
    for (auto _ : state) {
        bareGcm(true, cipher.c, plain, out, tag, aad);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_Seal(benchmark::State& state) {
    auto keys = newKeys();
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    const auto header = Frame::header(MsgType::video, 0, Frame::sealedLength(plain.size()));
    for (auto _ : state) {
        Bytes sealed = keys->seal(kDir, header, plain);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// What the tunnel sends: header and sealed payload in one buffer.
void BM_SealedMessage(benchmark::State& state) {
    auto keys = newKeys();
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        SealedMessage message = keys->sealedMessage(MsgType::video, 0, kDir, plain);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_BareDecrypt(benchmark::State& state) {
    Cipher cipher;
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    const auto aad = Frame::header(MsgType::video, 0, Frame::sealedLength(plain.size()));
    Bytes cipherText(plain.size());
    std::uint8_t tag[16];
    bareGcm(true, cipher.c, plain, cipherText, tag, aad);
    Bytes out(plain.size());
    for (auto _ : state) {
        bareGcm(false, cipher.c, cipherText, out, tag, aad);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// Each iteration opens with fresh session state (the replay rule accepts a number once); making
// that state is a few dozen bytes and a mutex, no derivation.
void BM_Open(benchmark::State& state) {
    const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
    const auto header = Frame::header(MsgType::video, 0, Frame::sealedLength(plain.size()));
    const Bytes sealed = newKeys()->seal(kDir, header, plain);
    for (auto _ : state) {
        SessionKeys keys(kKey, kKey, SessionKeys::FingerprintBytes{});
        Bytes opened = keys.open(kDir, header, sealed);
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_Derive(benchmark::State& state) {
    Keypair agent;
    Keypair viewer;
    for (auto _ : state) {
        auto keys = agent.derive(viewer.publicBytes(), "123e4567-e89b-12d3-a456-426614174000");
        benchmark::DoNotOptimize(keys.get());
    }
}

BENCHMARK(BM_BareEncrypt)->Apply(sizes);
BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_SealedMessage)->Apply(sizes);
BENCHMARK(BM_BareDecrypt)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_Derive);

}  // namespace
}  // namespace vazodizovo
