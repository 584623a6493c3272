// The embedded pages of the application and the custom scheme that serves
// them to the web views, with the MIME type of each file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tray::shell {

// The scheme of the application's own pages and their origin.
inline constexpr std::string_view kAssetScheme = "quillmesh-app";
inline constexpr std::string_view kAssetOrigin = "quillmesh-app://localhost";
// The content security policy sent with every file of the scheme: the page's
// scripts, styles and fonts come from its own origin only, images also from data URLs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self' data:; font-src 'self'; object-src 'none'; base-uri 'none'";

// One file to serve.
struct Asset {
  std::string mime_type;
  std::string bytes;
};

// The files of the application by path ("/index.html"); read-only once built.
class AssetTable {
 public:
  // Adds or replaces the file at `path` (a leading "/" is added when missing);
  // its MIME type follows from the file name.
  void add(std::string path, std::string bytes);
  // Adds the file at `path` from its Brotli stream, which must outlive the
  // table (compiled-in data); it is decompressed each time it is served.
  void add_compressed(std::string path, std::string_view brotli);
  // The file at `path`, "/" meaning "/index.html"; none when there is none.
  [[nodiscard]] std::optional<Asset> find(std::string_view path) const;

 private:
  struct Stored {
    std::string mime_type;
    std::string bytes;
    std::string_view brotli;
    bool compressed = false;
  };
  std::map<std::string, Stored, std::less<>> m_files;
};

// The MIME type for a file name, by its extension; "application/octet-stream"
// for an unknown one.
[[nodiscard]] std::string mime_type_for(std::string_view file_name);

// The bytes of a Brotli stream decompressed, or none when it is not a whole valid stream.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::string_view stream);

// True when `uri` is a page or file of the application's own origin.
[[nodiscard]] bool is_application_uri(std::string_view uri);

// The application's pages until the web front end is embedded: one page that
// names the product.
[[nodiscard]] AssetTable built_in_assets();

}  // namespace qm::tray::shell
