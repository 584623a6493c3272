#include "desktop/shell/assets.hpp"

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

void AssetTable::add(std::string path, std::string bytes) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto type = mime_type_for(path);
  m_files.insert_or_assign(std::move(path), Asset{std::move(type), std::move(bytes)});
}

std::optional<Asset> AssetTable::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  const auto found = m_files.find(path);
  if (found == m_files.end()) return std::nullopt;
  return found->second;
}

std::string mime_type_for(std::string_view file_name) {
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
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

AssetTable built_in_assets() {
  AssetTable table;
  table.add("/index.html", std::string(kPlaceholderPage));
  return table;
}

}  // namespace qm::tray::shell
