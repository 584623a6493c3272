// Minisign signatures and the signed release feeds of the service double.
#include "testing/service_double/release_feed.hpp"

#include <sodium.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm::testing {
namespace {

// Builds signed release feeds in memory as maps from relative path to bytes, which
// write_release_files can then put on disk. A spec is first turned into manifest text,
// add_signatures signs exactly that text, and the asset bytes join the same map. Sizes and digests
// are computed from the asset content in the spec. Signing, hashing and key generation set up
// libsodium themselves, so callers need no step before them. The signature comment holds the
// current time, so two builds of one spec can differ in their signature files.
void ensure_sodium() {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
  // negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string base64(const unsigned char* data, std::size_t size) {
  // The encoded length counts the NUL that sodium_bin2base64 writes, so the buffer needs room for
  // it before it is cut off. Three input bytes need a buffer of 5 and give 4 characters.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unix_timestamp() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

// The platform and architecture of a command-line target, split at the first "-".
std::pair<std::string, std::string> split_target(const std::string& target) {
  const auto dash = target.find('-');
  // Only the first dash splits, so a later one would stay in the architecture. Without a dash the
  // whole text is the platform and the architecture is empty.
  if (dash == std::string::npos) return {target, ""};
  return {target.substr(0, dash), target.substr(dash + 1)};
}

// The manifest entry and the path in the file map both take their name from here, so the two must
// not be built separately. "windows-x86_64" gives "quillmesh-windows-x86_64.exe", and
// "linux-x86_64" gives "quillmesh-linux-x86_64".
std::string cli_asset_file_name(const std::string& target) {
  const auto [platform, arch] = split_target(target);
  return "quillmesh-" + platform + "-" + arch + (platform == "windows" ? ".exe" : "");
}

// Stores the text and its signatures under names derived from `name`. Both keys sign the same text
// and the same comment, so a client holding either key can check the one manifest.
void add_signatures(ReleaseFiles& files, const std::string& name, const std::string& text, const MinisignKeyPair& key,
                    const MinisignKeyPair* next_key) {
  const std::string comment = "timestamp:" + unix_timestamp() + "\tfile:" + std::string(file_name(name)) + "\thashed";
  files[name] = text;
  files[name + ".minisig"] = key.sign(text, comment);
  if (next_key != nullptr) files[name + ".minisig.next"] = next_key->sign(text, comment);
}

}  // namespace

MinisignKeyPair MinisignKeyPair::generate() {
  ensure_sodium();
  MinisignKeyPair pair;
  // The key id is drawn at random and not derived from the key, so it only labels which key made a
  // signature.
  randombytes_buf(pair.m_key_id.data(), pair.m_key_id.size());
  crypto_sign_keypair(pair.m_public.data(), pair.m_secret.data());
  return pair;
}

std::string MinisignKeyPair::key_id_hex() const {
  std::string out;
  // The bytes run from last to first because the id is read as a little-endian number: id bytes 01
  // 02 03 04 05 06 07 08 print as "0807060504030201".
  for (std::size_t i = m_key_id.size(); i-- > 0;) out += fmt::format("{:02X}", m_key_id[i]);
  return out;
}

std::string MinisignKeyPair::public_key_text() const {
  // 2 algorithm bytes, 8 id bytes and 32 key bytes make 42. That is a multiple of three, so the
  // base64 text has no padding.
  std::array<unsigned char, 42> raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  std::copy(m_key_id.begin(), m_key_id.end(), raw.begin() + 2);
  std::copy(m_public.begin(), m_public.end(), raw.begin() + 10);
  return base64(raw.data(), raw.size());
}

std::string MinisignKeyPair::public_key_file() const {
  return "untrusted comment: minisign public key " + key_id_hex() + "\n" + public_key_text() + "\n";
}

std::string MinisignKeyPair::sign(std::string_view data, std::string_view trusted_comment) const {
  return sign_with("ED", data, trusted_comment);
}

std::string MinisignKeyPair::sign_legacy(std::string_view data, std::string_view trusted_comment) const {
  return sign_with("Ed", data, trusted_comment);
}

// `algorithm` must have at least two characters, since both are copied into the block. Only "ED"
// selects the prehashed form; any other value signs the raw data. The trusted comment must not
// contain a line break, because the result is read line by line.
std::string MinisignKeyPair::sign_with(std::string_view algorithm, std::string_view data,
                                       std::string_view trusted_comment) const {
  ensure_sodium();
  // The block is 2 algorithm bytes, 8 key id bytes and the 64-byte signature, which is written in
  // place at offset 10.
  std::array<unsigned char, 74> block{};
  block[0] = static_cast<unsigned char>(algorithm[0]);
  block[1] = static_cast<unsigned char>(algorithm[1]);
  std::copy(m_key_id.begin(), m_key_id.end(), block.begin() + 2);
  unsigned char* signature = block.data() + 10;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (algorithm == "ED") {
    // The digest is 64 bytes long, whatever the size of the data, and it is the digest that gets
    // signed.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    crypto_sign_detached(signature, nullptr, digest.data(), digest.size(), m_secret.data());
  } else {
    crypto_sign_detached(signature, nullptr, bytes, data.size(), m_secret.data());
  }
  // The global signature authenticates the trusted comment together with the signature.
  std::string global_message(reinterpret_cast<const char*>(signature), 64);
  // The signed message is the raw 64 signature bytes followed by the comment, so a 50-character
  // comment gives 114 bytes. The algorithm and the key id are not part of it.
  global_message.append(trusted_comment);
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), m_secret.data());
  std::string out = "untrusted comment: signature from the Quillmesh service double\n";
  out += base64(block.data(), block.size()) + "\n";
  out += "trusted comment: ";
  out.append(trusted_comment);
  out += "\n" + base64(global.data(), global.size()) + "\n";
  return out;
}

IoResult<void> write_release_files(const std::string& directory, const ReleaseFiles& files) {
  for (const auto& [relative, bytes] : files) {
    // Each path must stay inside `directory`.
    const bool escapes = relative.empty() || relative.front() == '/' || relative == ".." ||
                         relative.starts_with("../") || relative.ends_with("/..") ||
                         relative.find("/../") != std::string::npos;
    // A ".." component is refused wherever it stands, even in "a/../b", which would end up inside.
    // A name that merely starts with dots, such as "..notes", passes. Files are handled in map
    // order, so earlier ones are already written when a later path is refused.
    if (escapes)
      return std::unexpected(
          IoError::with_message(EINVAL, "The release file path " + relative + " leaves the release directory."));
    QM_TRY(write_file_atomic(join_path(directory, relative), bytes));
  }
  return {};
}

std::string sha256_hex(std::string_view data) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  // Two digits per byte keep leading zeros, so byte 10 becomes "0a" and the digest has 64
  // characters.
  for (const unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// The returned text, with its final newline, is what gets signed; changing a single byte of it
// afterwards breaks the signature. A signing_key_id in the spec replaces only the id named in the
// manifest, not the key that signs.
std::string cli_manifest_text(const CliReleaseSpec& spec, const MinisignKeyPair& key) {
  json::Array assets;
  for (const auto& asset : spec.assets) {
    const auto [platform, arch] = split_target(asset.target);
    assets.emplace_back(json::Object{
        {"name", cli_asset_file_name(asset.target)},
        {"target", asset.target},
        {"platform", platform},
        {"architecture", arch},
        {"build_sha", spec.build_sha},
        {"size", static_cast<unsigned long long>(asset.content.size())},
        {"sha256", sha256_hex(asset.content)},
    });
  }
  json::Array missing;
  for (const auto& [target, reason] : spec.missing_targets) {
    missing.emplace_back(json::Object{{"target", target}, {"reason", reason}});
  }
  json::Object manifest{
      {"schema", 1},
      {"product", "quillmesh"},
      {"version", spec.version},
      {"tag", spec.tag},
      {"sequence", static_cast<unsigned long long>(spec.sequence)},
      {"created_at", spec.created_at},
      {"build_sha", spec.build_sha},
      {"signing_key_id", spec.signing_key_id.value_or(key.key_id_hex())},
      {"assets", std::move(assets)},
  };
  // The member is left out when no target is missing, so it never appears as an empty array.
  if (!missing.empty()) manifest.push_back("missing_targets", std::move(missing));
  return json::write_pretty(manifest) + "\n";
}

ReleaseFiles build_cli_release(const CliReleaseSpec& spec, const MinisignKeyPair& key,
                               const MinisignKeyPair* next_key) {
  ReleaseFiles files;
  add_signatures(files, spec.flat ? "cli-manifest.json" : "manifest.json", cli_manifest_text(spec, key), key, next_key);
  // With tag "v0.6.0" an asset lands at "download/v0.6.0/quillmesh-linux-x86_64"; in the flat
  // layout it is just "quillmesh-linux-x86_64".
  const std::string asset_dir = spec.flat ? "" : "download/" + spec.tag + "/";
  for (const auto& asset : spec.assets) files[asset_dir + cli_asset_file_name(asset.target)] = asset.content;
  return files;
}

std::string application_manifest_text(const ApplicationReleaseSpec& spec, const MinisignKeyPair& key) {
  json::Array assets;
  for (const auto& asset : spec.assets) {
    assets.emplace_back(json::Object{
        {"platform", asset.platform},
        {"architecture", asset.architecture},
        {"packaging_format", asset.packaging_format},
        {"asset_name", asset.asset_name},
        {"size", static_cast<unsigned long long>(asset.content.size())},
        {"sha256", sha256_hex(asset.content)},
    });
  }
  json::Object manifest{
      {"schema", 1},
      {"product", "quillmesh-desktop"},
      {"sequence", static_cast<unsigned long long>(spec.sequence)},
      {"version", spec.version},
      {"build_sha", spec.build_sha},
      {"channel", spec.channel},
      {"published_at", spec.published_at},
      {"signing_key_id", spec.signing_key_id.value_or(key.key_id_hex())},
  };
  // This list is separate from signing_key_id, which is written in either case.
  if (!spec.signing_key_ids.empty()) {
    json::Array ids;
    for (const auto& id : spec.signing_key_ids) ids.emplace_back(id);
    manifest.push_back("signing_key_ids", std::move(ids));
  }
  manifest.push_back("assets", std::move(assets));
  return json::write_pretty(manifest) + "\n";
}

ReleaseFiles build_application_release(const ApplicationReleaseSpec& spec, const MinisignKeyPair& key,
                                       const MinisignKeyPair* next_key) {
  ReleaseFiles files;
  add_signatures(files, "APPLICATION-UPDATE.json", application_manifest_text(spec, key), key, next_key);
  std::string sums;
  // The map also sorts the lines by name, so the order of the assets in the spec does not affect
  // the sums file.
  std::map<std::string, std::string> by_name;  // one line per file name
  for (const auto& asset : spec.assets) by_name[asset.asset_name] = asset.content;
  for (const auto& [name, content] : by_name) {
    // Each line is the digest, two spaces and the name, the form that sha256sum reads.
    sums += sha256_hex(content) + "  " + name + "\n";
    files[name] = content;
  }
  files["SHA256SUMS"] = sums;
  return files;
}

}  // namespace qm::testing
