// The installation owner record and its storage.
#include "core/release/install_ownership.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <climits>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/version.hpp"
#include "core/redaction/redaction.hpp"

namespace qm {

using Kind = InstallOwnershipError::Kind;

const record::Table<HomebrewInstallation>& HomebrewInstallation::table() {
  using namespace record;
  static const Table<HomebrewInstallation> t{
      field<&HomebrewInstallation::prefix>("prefix"),
      field<&HomebrewInstallation::brew_executable>("brew_executable"),
      field<&HomebrewInstallation::binary_link>("binary_link"),
      field<&HomebrewInstallation::tap>("tap"),
      field<&HomebrewInstallation::cask>("cask"),
  };
  return t;
}

const record::Table<PreviousInstallation>& PreviousInstallation::table() {
  using namespace record;
  static const Table<PreviousInstallation> t{
      field<&PreviousInstallation::owner>("owner"),
      field<&PreviousInstallation::executable_path>("executable_path"),
      field<&PreviousInstallation::install_root>("install_root"),
      field<&PreviousInstallation::path_entry>("path_entry", optional, omit_default),
  };
  return t;
}

const record::Table<InstallationRecord>& InstallationRecord::table() {
  using namespace record;
  static const Table<InstallationRecord> t{
      field<&InstallationRecord::schema>("schema"),
      field<&InstallationRecord::owner>("owner"),
      field<&InstallationRecord::mode>("mode", optional, omit_default),
      field<&InstallationRecord::channel>("channel"),
      field<&InstallationRecord::version>("version"),
      field<&InstallationRecord::build_sha>("build_sha"),
      field<&InstallationRecord::executable_path>("executable_path"),
      field<&InstallationRecord::install_root>("install_root"),
      field<&InstallationRecord::last_successful_update>("last_successful_update", optional, always),
      field<&InstallationRecord::update_mechanism>("update_mechanism", optional, omit_default),
      field<&InstallationRecord::homebrew>("homebrew", optional, omit_default),
      field<&InstallationRecord::path_profiles>("path_profiles", optional, omit_default),
      field<&InstallationRecord::previous_installation>("previous_installation", optional, omit_default),
  };
  return t;
}

namespace {

bool components_within(std::string_view path, std::string_view base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::optional<std::string> resolve_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether `path` lies within `base`, as written or, when both resolve, resolved.
bool lies_within(const std::string& path, const std::string& base) {
  if (components_within(path, base)) return true;
  const auto rp = resolve_path(path);
  const auto rb = resolve_path(base);
  return rp && rb && components_within(*rp, *rb);
}

bool valid_path_profiles(const std::vector<std::string>& profiles) {
  if (profiles.size() > 4) return false;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const std::string& p = profiles[i];
    if (p.empty() || p[0] != '/') return false;
    const auto parts = path_components(p);
    for (const auto part : parts)
      if (part == "..") return false;
    if (parts.size() < 2 || (parts.back() != ".zshrc" && parts.back() != ".bashrc")) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (same_path_lexically(profiles[j], p)) return false;
  }
  return true;
}

bool valid_homebrew_metadata(const HomebrewInstallation& h) {
  const std::string& prefix = h.prefix;
  if (!json::is_valid_utf8(prefix) || prefix.size() < 2 || prefix[0] != '/' || prefix.back() == '/') return false;
  std::size_t i = 1;
  while (i <= prefix.size()) {
    std::size_t j = prefix.find('/', i);
    if (j == std::string::npos) j = prefix.size();
    const std::string_view seg = std::string_view(prefix).substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return json::is_valid_utf8(h.brew_executable) && h.brew_executable == prefix + "/" + "bin/brew" &&
         json::is_valid_utf8(h.binary_link) && h.binary_link == prefix + "/" + "bin/quillmesh" &&
         h.tap == "halvorn-labs/tap" && h.cask == "quillmesh";
}

bool valid_previous_installation(const InstallationRecord& r, const PreviousInstallation& p) {
  if (p.owner == r.owner || (p.owner != InstallOwner::LinuxAppimage && p.owner != InstallOwner::Standalone))
    return false;
  if (p.executable_path.empty() || p.install_root.empty()) return false;
  if (same_path_lexically(p.executable_path, r.executable_path) || same_path_lexically(p.install_root, r.install_root))
    return false;
  if (lies_within(p.install_root, r.install_root) || lies_within(r.install_root, p.install_root)) return false;
  if (lies_within(p.executable_path, r.install_root) || lies_within(r.executable_path, p.install_root)) return false;
  return true;
}

// Every text of `value` is valid UTF-8 (object keys included).
bool all_utf8(const json::Value& value) {
  if (const auto s = value.if_string()) return json::is_valid_utf8(*s);
  if (const auto* a = value.if_array()) {
    for (const auto& item : *a)
      if (!all_utf8(item)) return false;
  }
  if (const auto* o = value.if_object()) {
    for (const auto& [key, item] : *o)
      if (!json::is_valid_utf8(key) || !all_utf8(item)) return false;
  }
  return true;
}

// The record's JSON value, or Corrupt when a text is not UTF-8.
InstallOwnershipResult<json::Value> record_value(const InstallationRecord& record) {
  json::Value value(record::to_json(record));
  if (!all_utf8(value)) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  return value;
}

InstallOwnershipError write_failed(IoError error) {
  return InstallOwnershipError{.kind = Kind::WriteFailed, .io = std::move(error)};
}

std::string record_dir(const std::string& path) {
  std::string dir = parent_path(path);
  return dir.empty() ? std::string(".") : dir;
}

bool same_optional_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_path_lexically(*a, *b);
}

}  // namespace

bool same_installation_record(const InstallationRecord& a, const InstallationRecord& b) {
  if (a.schema != b.schema || a.owner != b.owner || a.mode != b.mode || a.channel != b.channel ||
      a.version != b.version || a.build_sha != b.build_sha ||
      !same_path_lexically(a.executable_path, b.executable_path) ||
      !same_path_lexically(a.install_root, b.install_root) || a.last_successful_update != b.last_successful_update ||
      a.update_mechanism != b.update_mechanism || a.path_profiles.size() != b.path_profiles.size())
    return false;
  if (a.homebrew.has_value() != b.homebrew.has_value()) return false;
  if (a.homebrew) {
    const auto& x = *a.homebrew;
    const auto& y = *b.homebrew;
    if (!same_path_lexically(x.prefix, y.prefix) || !same_path_lexically(x.brew_executable, y.brew_executable) ||
        !same_path_lexically(x.binary_link, y.binary_link) || x.tap != y.tap || x.cask != y.cask)
      return false;
  }
  for (std::size_t i = 0; i < a.path_profiles.size(); ++i)
    if (!same_path_lexically(a.path_profiles[i], b.path_profiles[i])) return false;
  if (a.previous_installation.has_value() != b.previous_installation.has_value()) return false;
  if (a.previous_installation) {
    const auto& x = *a.previous_installation;
    const auto& y = *b.previous_installation;
    if (x.owner != y.owner || !same_path_lexically(x.executable_path, y.executable_path) ||
        !same_path_lexically(x.install_root, y.install_root) || !same_optional_path(x.path_entry, y.path_entry))
      return false;
  }
  return true;
}

std::string display_install_ownership_error(const InstallOwnershipError& e) {
  const std::string_view owner = install_owner_text(e.owner);
  switch (e.kind) {
    case Kind::ReadFailed:
      return fmt::format(
          "could not read the installation owner record: {}. Reinstall Quillmesh with the intended owner",
          e.io.to_string());
    case Kind::WriteFailed:
      return fmt::format(
          "could not write the installation owner record: {}. Make the installation state directory writable, then "
          "run the update again",
          e.io.to_string());
    case Kind::Corrupt:
      return "the installation owner record is corrupt. Reinstall Quillmesh with the intended owner";
    case Kind::UnsupportedSchema:
      return fmt::format(
          "the installation owner record uses schema {}, but this toolkit supports schema 1. Use the toolkit that "
          "wrote the record or reinstall Quillmesh",
          e.found_schema);
    case Kind::UnknownOwner:
      return fmt::format(
          "the installation owner record names unknown owner '{}'. Reinstall Quillmesh with a supported owner",
          redact_text(e.owner_text));
    case Kind::WindowsNsisWithoutMode:
      return "the windows-nsis installation owner has no mode. Reinstall Quillmesh in desktop or cli mode";
    case Kind::UnexpectedWindowsMode:
      return fmt::format(
          "the {} installation owner must not have a Windows mode. Reinstall Quillmesh with the intended owner", owner);
    case Kind::UnexpectedUpdateMechanism:
      return fmt::format(
          "the {} installation owner must not record an update mechanism. Reinstall Quillmesh with the intended owner",
          owner);
    case Kind::MissingUpdateMechanism:
      return fmt::format(
          "the {} installation owner has no update mechanism. Reinstall Quillmesh with the intended owner", owner);
    case Kind::MissingHomebrewMetadata:
      return "the macos-homebrew installation owner has no Homebrew metadata. Reinstall Quillmesh with Homebrew";
    case Kind::UnexpectedHomebrewMetadata:
      return fmt::format(
          "the {} installation owner must not record Homebrew metadata. Reinstall Quillmesh with the intended owner",
          owner);
    case Kind::SecretShapedData:
      return "the installation owner record contains secret-shaped data. Reinstall Quillmesh with clean provenance";
  }
  return "the installation owner record is corrupt. Reinstall Quillmesh with the intended owner";
}

// g++ 12 at -O2 and above reports the string members that the designated
// initialiser below leaves to their defaults as uninitialised; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
InstallOwnershipResult<InstallOwner> parse_install_owner(std::string_view text) {
  if (const auto owner = install_owner_from_text(text)) return *owner;
  return std::unexpected(InstallOwnershipError{.kind = Kind::UnknownOwner, .owner_text = std::string(text)});
}
#pragma GCC diagnostic pop

InstallOwnershipResult<void> validate_installation_record(const InstallationRecord& r) {
  auto fail = [](Kind kind, InstallOwner owner = InstallOwner::Standalone) {
    return std::unexpected(InstallOwnershipError::of(kind, owner));
  };
  // The schema version.
  if (r.schema == 0) return fail(Kind::Corrupt);
  if (r.schema != 1) {
    return std::unexpected(InstallOwnershipError{.kind = Kind::UnsupportedSchema, .found_schema = r.schema});
  }
  // An install mode belongs to Windows installer records only.
  if (r.owner != InstallOwner::WindowsNsis && r.mode) return fail(Kind::UnexpectedWindowsMode, r.owner);
  if (r.owner == InstallOwner::WindowsNsis && !r.mode) return fail(Kind::WindowsNsisWithoutMode);
  // The shell profiles that put the program on PATH.
  if (!valid_path_profiles(r.path_profiles)) return fail(Kind::Corrupt);
  // The update mechanism, which macOS owners name and others must not.
  const bool mac_app = r.owner == InstallOwner::MacosApp;
  const bool homebrew_owner = r.owner == InstallOwner::MacosHomebrew;
  if (r.update_mechanism && !mac_app && !homebrew_owner) return fail(Kind::UnexpectedUpdateMechanism, r.owner);
  if (mac_app && !r.update_mechanism) return fail(Kind::MissingUpdateMechanism, r.owner);
  if (mac_app && r.update_mechanism == OwnerUpdateMechanism::HomebrewCask)
    return fail(Kind::UnexpectedUpdateMechanism, r.owner);
  // Homebrew metadata, present exactly for Homebrew owners.
  if (r.homebrew) {
    if (!homebrew_owner) return fail(Kind::UnexpectedHomebrewMetadata, r.owner);
    if (!r.update_mechanism) return fail(Kind::MissingUpdateMechanism, r.owner);
    if (r.update_mechanism == OwnerUpdateMechanism::AppOwnedUpdater)
      return fail(Kind::UnexpectedUpdateMechanism, r.owner);
    if (!valid_homebrew_metadata(*r.homebrew)) return fail(Kind::Corrupt);
  } else if (homebrew_owner) {
    return fail(Kind::MissingHomebrewMetadata);
  }
  // The texts every record needs.
  if (r.channel.empty() || r.version.empty() || r.build_sha.empty() || r.executable_path.empty() ||
      r.install_root.empty())
    return fail(Kind::Corrupt);
  // The installation this one replaced.
  if (r.previous_installation && !valid_previous_installation(r, *r.previous_installation)) return fail(Kind::Corrupt);
  // No secret-shaped data anywhere in the compact form.
  auto value = record_value(r);
  if (!value) return std::unexpected(value.error());
  const std::string compact = json::write_compact(*value);
  if (redact_text(compact) != compact) return fail(Kind::SecretShapedData);
  return {};
}

bool is_tray_executable_path(std::string_view path) {
  const std::string text = lossy_utf8(path);
  if (text.empty() || text[0] != '/') return false;
  return std::string_view(text).substr(text.rfind('/') + 1) == "quillmesh-tray";
}

InstallOwnershipResult<void> serialize_owner_field(json::Object& out, InstallOwner owner) {
  out.push_back("owner", json::Value(install_owner_text(owner)));
  return {};
}

InstallOwnershipResult<void> serialize_homebrew_field(json::Object& out,
                                                      const std::optional<HomebrewInstallation>& homebrew) {
  if (!homebrew) {
    out.push_back("homebrew", json::Value(nullptr));
    return {};
  }
  const json::Object value{{"brew_executable", homebrew->brew_executable},
                           {"prefix", homebrew->prefix},
                           {"binary_link", homebrew->binary_link},
                           {"tap", homebrew->tap},
                           {"cask", homebrew->cask}};
  if (!all_utf8(json::Value(value))) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  out.push_back("homebrew", value);
  return {};
}

InstallOwnershipResult<void> serialize_previous_cli_field(json::Object& out,
                                                          const std::vector<PreviousInstallation>& previous) {
  json::Array list;
  for (const auto& p : previous) {
    list.push_back(json::Object{
        {"owner", install_owner_text(p.owner)}, {"executable", p.executable_path}, {"install_root", p.install_root}});
  }
  if (!all_utf8(json::Value(list))) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  out.push_back("previous_cli", std::move(list));
  return {};
}

InstallOwnershipResult<std::string> installation_record_file_text(const InstallationRecord& record) {
  auto value = record_value(record);
  if (!value) return std::unexpected(value.error());
  return json::write_pretty(*value) + "\n";
}

std::string system_installation_state_dir() {
  // An empty value would name the working directory; it counts as unset.
  if (const char* dir = std::getenv("QM_SYSTEM_INSTALLATION_STATE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/quillmesh";
}

InstallOwnershipResult<std::optional<InstallationRecord>> load_installation_record(const std::string& path) {
  auto bytes = read_file(path, kInstallationRecordMaxBytes);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<InstallationRecord>{};
    return std::unexpected(InstallOwnershipError{.kind = Kind::ReadFailed, .io = std::move(bytes).error()});
  }
  // The whole file, unknown keys included, must be free of secret-shaped text.
  const std::string text = lossy_utf8(*bytes);
  if (redact_text(text) != text) return std::unexpected(InstallOwnershipError::of(Kind::SecretShapedData));

  const auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  const json::Value* schema = value->find("schema");
  const auto schema_number = schema ? schema->to_u64() : std::nullopt;
  if (!schema_number || *schema_number == 0) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  if (*schema_number > 1) {
    return std::unexpected(InstallOwnershipError{.kind = Kind::UnsupportedSchema, .found_schema = *schema_number});
  }
  const json::Value* owner = value->find("owner");
  if (!owner || !owner->is_string()) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  if (auto parsed = parse_install_owner(owner->as_string()); !parsed) return std::unexpected(parsed.error());

  auto record = record::from_json<InstallationRecord>(*value);
  if (!record) return std::unexpected(InstallOwnershipError::of(Kind::Corrupt));
  if (auto valid = validate_installation_record(*record); !valid) return std::unexpected(valid.error());
  return std::optional<InstallationRecord>(std::move(*record));
}

InstallOwnershipResult<FileLock> lock_installation_dir(const std::string& path) {
  auto lock = FileLock::acquire_directory(record_dir(path));
  if (!lock) return std::unexpected(write_failed(std::move(lock).error()));
  return std::move(*lock);
}

InstallOwnershipResult<void> write_installation_record(const std::string& path, const InstallationRecord& record,
                                                       mode_t file_mode) {
  if (auto valid = validate_installation_record(record); !valid) return std::unexpected(valid.error());
  QM_TRY_ASSIGN(const std::string text, installation_record_file_text(record));

  // Durable: the directory sync after the rename is part of the write.
  const AtomicWriteOptions options{
      .mode = file_mode, .create_parent = false, .mode_under_umask = true, .require_directory_sync = true};
  if (auto written = write_file_atomic(path, text, options); !written) {
    return std::unexpected(write_failed(std::move(written).error()));
  }
  return {};
}

InstallOwnershipResult<void> store_installation_record(const std::string& path, const InstallationRecord& record,
                                                       mode_t dir_mode, mode_t file_mode, bool set_dir_mode) {
  const std::string dir = record_dir(path);
  if (auto made = create_directories(dir, dir_mode); !made) return std::unexpected(write_failed(made.error()));
  if (set_dir_mode) {
    while (::chmod(dir.c_str(), dir_mode) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_failed(IoError::from_errno(errno, "could not set the mode of " + dir)));
    }
  }
  QM_TRY_ASSIGN(FileLock lock, lock_installation_dir(path));
  return write_installation_record(path, record, file_mode);
}

InstallOwnershipResult<bool> replace_installation_record_if_unchanged(const std::string& path,
                                                                      const std::optional<InstallationRecord>& expected,
                                                                      const InstallationRecord& replacement) {
  const std::string dir = record_dir(path);
  if (auto made = create_directories(dir, 0700); !made) return std::unexpected(write_failed(made.error()));
  QM_TRY_ASSIGN(FileLock lock, lock_installation_dir(path));
  QM_TRY_ASSIGN(const std::optional<InstallationRecord> current, load_installation_record(path));
  const bool unchanged =
      current.has_value() == expected.has_value() && (!current || same_installation_record(*current, *expected));
  if (!unchanged) return false;
  QM_TRY(write_installation_record(path, replacement, 0600));
  return true;
}

std::optional<InstallationRecord> infer_standalone_installation(const std::string& state_dir,
                                                                const std::string& running_program,
                                                                std::string_view build_sha) {
  const std::string cli_dir = join_path(state_dir, "cli");
  const std::string candidate = join_path(cli_dir, "bin/quillmesh");
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto resolved_candidate = resolve_path(candidate);
  const auto resolved_root = resolve_path(cli_dir);
  const auto resolved_program = resolve_path(running_program);
  if (!resolved_candidate || !resolved_root || !resolved_program) return std::nullopt;
  if (!same_path_lexically(*resolved_program, *resolved_candidate)) return std::nullopt;
  InstallationRecord r;
  r.schema = 1;
  r.owner = InstallOwner::Standalone;
  r.channel = "stable";
  r.version = std::string(kQuillmeshVersion);
  r.build_sha = build_sha.empty() ? std::string("unknown") : std::string(build_sha);
  r.executable_path = *resolved_candidate;
  r.install_root = *resolved_root;
  return r;
}

}  // namespace qm
