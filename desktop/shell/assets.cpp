/*
 * Holds the page files in a table by path and answers lookups with a file's bytes and MIME type.
 * Files enter plain or as Brotli streams; a compressed one is unpacked in find, anew on each
 * lookup. The type is settled from the file name when a file is added, so find only hands it on.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace qm::tray::shell {

namespace {

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

// Module scripts and fonts are refused by the web view without their exact types.
constexpr std::array kMimeTypes{
    MimeRow{".html", "text/html; charset=utf-8"},
    MimeRow{".js", "text/javascript; charset=utf-8"},
    MimeRow{".mjs", "text/javascript; charset=utf-8"},
    MimeRow{".css", "text/css; charset=utf-8"},
    MimeRow{".json", "application/json"},
    MimeRow{".svg", "image/svg+xml"},
    MimeRow{".png", "image/png"},
    MimeRow{".ico", "image/x-icon"},
    MimeRow{".woff2", "font/woff2"},
    MimeRow{".woff", "font/woff"},
    MimeRow{".txt", "text/plain; charset=utf-8"},
    MimeRow{".wasm", "application/wasm"},
    MimeRow{".map", "application/json"},
};

constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Quillmesh</title>
<style>body{font-family:sans-serif;margin:3rem;color:#1f2328;background:#f6f8fa}h1{font-weight:600}</style>
</head>
<body><h1>Quillmesh</h1><p>The Quillmesh tray is running.</p></body>
</html>
)";

}  // namespace

// Adding a path again replaces the earlier entry, whether that was plain or compressed. The type
// is taken before the path is moved into the table.
void AssetTable::add(std::string path, std::string bytes) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto type = mime_type_for(path);
  m_files.insert_or_assign(std::move(path), Stored{std::move(type), std::move(bytes), {}, false});
}

void AssetTable::add_compressed(std::string path, std::string_view brotli) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto type = mime_type_for(path);
  m_files.insert_or_assign(std::move(path), Stored{std::move(type), {}, brotli, true});
}

// Only the empty path and "/" are rewritten. Unlike in add, no leading slash is supplied, so
// "app.js" does not find "/app.js".
std::optional<Asset> AssetTable::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  const auto found = m_files.find(path);
  if (found == m_files.end()) return std::nullopt;
  const Stored& stored = found->second;
  if (!stored.compressed) return Asset{stored.mime_type, stored.bytes};
  auto bytes = brotli_decompress(stored.brotli);
  // A stream that cannot be unpacked looks to the caller just like a missing file.
  if (!bytes) return std::nullopt;
  return Asset{stored.mime_type, std::move(*bytes)};
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  // Set by hand so that the loop runs a first time.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 65536> buffer{};
  // All input is offered at once, so a decoder asking for more input has met a cut-off stream;
  // that ends the loop and counts as a failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left after a complete stream also make it fail.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view file_name) {
  // Cutting the directories off first keeps their dots out: "/v1.2/readme" has no extension and
  // gets the general binary type. The last dot decides, so "app.js.map" is JSON. Case counts, and
  // ".PNG" matches no row.
  const auto slash = file_name.rfind('/');
  const auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = base.substr(dot);
    for (const auto& row : kMimeTypes) {
      if (row.extension == extension) return std::string(row.type);
    }
  }
  return "application/octet-stream";
}

bool is_application_uri(std::string_view uri) {
  if (!uri.starts_with(kAssetOrigin)) return false;
  const auto rest = uri.substr(kAssetOrigin.size());
  // The origin must end where the match ends; otherwise a longer host name that merely begins with
  // it would pass too.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

AssetTable built_in_assets() {
  AssetTable table;
  table.add("/index.html", std::string(kPlaceholderPage));
  return table;
}

}  // namespace qm::tray::shell
