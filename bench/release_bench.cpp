// Digests of release-sized downloads, SHA256SUMS parsing and minisign
// verification of a manifest; a plain copy of the same bytes is the baseline.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/release/checksum.hpp"
#include "core/release/minisign.hpp"

namespace {

// Derives the bytes from the index alone, so every run works on the same data. The cast keeps the
// low eight bits: index 1 gives 131, and index 128 gives 0x80 ^ 1 = 0x81. The shifted term keeps
// the pattern from repeating every 256 bytes.
std::string make_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return s;
}

std::string b64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The length macro counts the closing NUL that libsodium writes, so it is cut off here: 74 bytes
  // give 101, leaving 100 characters. Left in, it would land inside the signature text.
  out.resize(out.size() - 1);
  return out;
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::string data = make_bytes(static_cast<std::size_t>(state.range(0)));
  // Allocated before the loop, so that only the memcpy is timed.
  std::string copy(data.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyBaseline)->Arg(1 << 20)->Arg(128 << 20);

void BM_Sha256Hex(benchmark::State& state) {
  const std::string data = make_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::sha256_hex(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(1 << 20)->Arg(128 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseSha256Sums(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 16; ++i)
    text += qm::sha256_hex(std::to_string(i)) + "  Quillmesh-Tray-" + std::to_string(i) + ".deb\n";
  for (auto _ : state) benchmark::DoNotOptimize(qm::parse_sha256sums(text));
}
BENCHMARK(BM_ParseSha256Sums);

// A prehashed signature of a 64 KiB manifest, built in the minisign format.
void BM_VerifyMinisign(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not initialise");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::string data = make_bytes(64 << 10);
  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                     0);
  // Minisign's key layout: two algorithm bytes, an eight-byte key id and the 32-byte public key,
  // 42 bytes in all. The signature block below must repeat the same id, which ties a signature to
  // its key.
  std::vector<unsigned char> key{'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  key.insert(key.end(), pk, pk + sizeof pk);
  // 'ED' marks the prehashed form, in which Ed25519 signs the 64-byte BLAKE2b digest and not the
  // data itself.
  std::vector<unsigned char> block{'E', 'D', 1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  block.insert(block.end(), sig, sig + 64);
  // The second signature covers the first one's 64 bytes followed by the comment text, without its
  // "trusted comment: " label.
  std::vector<unsigned char> message(sig, sig + 64);
  const std::string comment = "timestamp:1797348454\tfile:cli-manifest.json";
  message.insert(message.end(), comment.begin(), comment.end());
  std::vector<unsigned char> global(64);
  crypto_sign_detached(global.data(), nullptr, message.data(), message.size(), sk);
  const std::string text =
      "untrusted comment: bench\n" + b64(block) + "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
  const std::string public_key = b64(key);
  // Checked once before timing, so that a rejected signature is reported and its early exit is not
  // measured as a verification.
  if (!qm::verify_minisign_signature(data, text, public_key)) state.SkipWithError("signature did not verify");
  for (auto _ : state) benchmark::DoNotOptimize(qm::verify_minisign_signature(data, text, public_key));
}
BENCHMARK(BM_VerifyMinisign)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
