/*
 * Turns the standard output of the command-line uninstall into a typed envelope and judges whether
 * the tray may act on it. Reading stops at the first missing, repeated or wrongly typed key, while
 * unknown keys are ignored. The judgement then separates three cases: an unreadable report or a
 * hand-off that does not fit is refused, a run that reports no finished cleanup is passed through
 * with its own output, and a complete report for the confirmed plan is accepted. No state is kept
 * between calls.
 */
#include "desktop/updates/uninstall_envelope.hpp"

#include <utility>

#include "core/base/json.hpp"

namespace qm::tray::updates {

namespace {

using Fail = std::unexpected<std::string>;

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong(std::string_view key, std::string_view what) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(what);
}

// Reads one listed key of `object`; absent gives none. `null` is refused
// unless `nullable`.
struct Fields {
  // Held by reference, so the parsed JSON must outlive this reader. The pointers that `nested` and
  // `list` return point into the same object.
  const json::Object& object;

  const json::Value* get(std::string_view key) const { return object.find(key); }

  // The outer result carries an error, the inner optional an absent value. For an optional,
  // nullable key, both no key and `null` give none, while a number is an error. An empty string
  // counts as present.
  std::expected<std::optional<std::string>, std::string> text(std::string_view key, bool required,
                                                              bool nullable = false) const {
    const json::Value* value = get(key);
    if (value == nullptr) {
      if (required) return Fail(missing(key));
      return std::optional<std::string>();
    }
    if (value->is_null() && nullable) return std::optional<std::string>();
    const auto found = value->if_string();
    if (!found) return Fail(wrong(key, "a string"));
    return std::optional<std::string>(std::in_place, *found);
  }

  std::expected<std::string, std::string> required_text(std::string_view key) const {
    auto value = text(key, true);
    if (!value) return Fail(value.error());
    // The second dereference relies on the arguments above: with `required` set and `nullable`
    // left false, a missing key and `null` both fail, so a successful result holds a string.
    return std::move(**value);
  }

  // An absent flag reads as false, so a report that leaves out `ok` counts as unsuccessful rather
  // than malformed. A present value must be a boolean; `null` is an error.
  std::expected<bool, std::string> flag(std::string_view key) const {
    const json::Value* value = get(key);
    if (value == nullptr) return false;
    const bool* flag = value->if_bool();
    if (flag == nullptr) return Fail(wrong(key, "a boolean"));
    return *flag;
  }

  // Takes any unsigned number. Whether the version fits is decided in the judgement, so an
  // envelope of another version still parses and can be passed through.
  std::expected<std::uint64_t, std::string> schema() const {
    const json::Value* value = get("schema");
    if (value == nullptr) return Fail(missing("schema"));
    const auto number = value->to_u64();
    if (!number) return Fail(wrong("schema", "an unsigned integer"));
    return *number;
  }

  // An unknown word fails the whole envelope. Otherwise the field would keep its default,
  // `Standalone`, and the hand-off would name the wrong owner.
  std::expected<InstallOwner, std::string> owner(std::string_view key) const {
    auto word = required_text(key);
    if (!word) return Fail(word.error());
    const auto owner = install_owner_from_text(*word);
    if (!owner) return Fail("unknown owner kind `" + *word + "` in `" + std::string(key) + "`");
    return *owner;
  }

  // A null pointer means that the key is absent or `null`, so callers must test the pointer after
  // testing for an error.
  std::expected<const json::Object*, std::string> nested(std::string_view key) const {
    const json::Value* value = get(key);
    if (value == nullptr || value->is_null()) return nullptr;
    const json::Object* inner = value->if_object();
    if (inner == nullptr) return Fail(wrong(key, "an object or null"));
    return inner;
  }

  // Stricter than `nested`: `null` is an error here, and only an absent key gives a null pointer.
  // An empty array gives a valid pointer to an empty list.
  std::expected<const json::Array*, std::string> list(std::string_view key) const {
    const json::Value* value = get(key);
    if (value == nullptr) return nullptr;
    const json::Array* array = value->if_array();
    if (array == nullptr) return Fail(wrong(key, "a list"));
    return array;
  }
};

// Unwraps a result or returns its error from the enclosing function, which must therefore return a
// type that `Fail` converts to. The do-while form makes it one statement, as the unbraced `if` in
// `read_handoff` needs.
#define QM_TAKE(target, expr)               \
  do {                                      \
    auto taken = (expr);                    \
    if (!taken) return Fail(taken.error()); \
    target = std::move(*taken);             \
  } while (false)

// All three keys are required. Their errors name only the key itself, so a missing `owner` reads
// the same for an entry here as for the hand-off around it.
std::expected<uninstall_handoff::PreviousCliTarget, std::string> read_previous(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return Fail(wrong("previous_cli", "a list of objects"));
  const Fields fields{*object};
  uninstall_handoff::PreviousCliTarget target;
  QM_TAKE(target.owner, fields.owner("owner"));
  QM_TAKE(target.executable, fields.required_text("executable"));
  QM_TAKE(target.install_root, fields.required_text("install_root"));
  return target;
}

// The object may be left out of the hand-off, but once present it needs all five texts; a partly
// filled target is never passed on.
std::expected<uninstall_handoff::HomebrewTarget, std::string> read_homebrew(const json::Object& object) {
  const Fields fields{object};
  uninstall_handoff::HomebrewTarget target;
  QM_TAKE(target.brew_executable, fields.required_text("brew_executable"));
  QM_TAKE(target.prefix, fields.required_text("prefix"));
  QM_TAKE(target.binary_link, fields.required_text("binary_link"));
  QM_TAKE(target.tap, fields.required_text("tap"));
  QM_TAKE(target.cask, fields.required_text("cask"));
  return target;
}

// Only `previous_cli`, `registered_uninstaller` and `homebrew` may be absent. One bad entry in the
// list of previous programs fails the whole hand-off.
std::expected<CliNativeUninstallHandoff, std::string> read_handoff(const json::Object& object) {
  const Fields fields{object};
  CliNativeUninstallHandoff handoff;
  QM_TAKE(handoff.schema, fields.schema());
  QM_TAKE(handoff.transaction_id, fields.required_text("transaction_id"));
  QM_TAKE(handoff.plan_digest, fields.required_text("plan_digest"));
  QM_TAKE(handoff.owner, fields.owner("owner"));
  QM_TAKE(handoff.install_root, fields.required_text("install_root"));
  QM_TAKE(handoff.current_cli, fields.required_text("current_cli"));
  const json::Array* previous = nullptr;
  QM_TAKE(previous, fields.list("previous_cli"));
  if (previous != nullptr) {
    for (const auto& entry : *previous) {
      auto target = read_previous(entry);
      if (!target) return Fail(target.error());
      handoff.previous_cli.push_back(std::move(*target));
    }
  }
  QM_TAKE(handoff.registered_uninstaller, fields.text("registered_uninstaller", false, true));
  const json::Object* homebrew = nullptr;
  QM_TAKE(homebrew, fields.nested("homebrew"));
  if (homebrew != nullptr) QM_TAKE(handoff.homebrew, read_homebrew(*homebrew));
  QM_TAKE(handoff.state_root, fields.required_text("state_root"));
  QM_TAKE(handoff.transaction_lock, fields.required_text("transaction_lock"));
  return handoff;
}

#undef QM_TAKE

}  // namespace

std::string serialize_cli_run_output(const CliRunOutput& output) {
  std::string out = "{\"code\":";
  out += output.code ? std::to_string(*output.code) : std::string("null");
  // `json::quote` adds the surrounding quotes and the escapes, so program output with quotes or
  // line breaks stays one valid string.
  out += ",\"stdout\":" + json::quote(output.stdout_text);
  out += ",\"stderr\":" + json::quote(output.stderr_text);
  out += '}';
  return out;
}

std::expected<CliAppUninstallEnvelope, std::string> parse_cli_uninstall_envelope(std::string_view text) {
  json::ParseOptions options;
  // With a repeated key it would be unclear which value counts. Refusing it means that the digest
  // and flags judged below are the only ones in the text.
  options.duplicates = json::DuplicateKeys::error;
  auto value = json::parse(text, options);
  if (!value) return Fail(value.error().to_string());
  const json::Object* object = value->if_object();
  if (object == nullptr) return Fail(std::string("expected a JSON object"));
  const Fields fields{*object};
  CliAppUninstallEnvelope envelope;
  auto schema = fields.schema();
  if (!schema) return Fail(schema.error());
  envelope.schema = *schema;
  for (auto [key, target] :
       {std::pair{"ok", &envelope.ok}, std::pair{"cli_cleanup_complete", &envelope.cli_cleanup_complete},
        std::pair{"accepted_remaining", &envelope.accepted_remaining}}) {
    auto flag = fields.flag(key);
    if (!flag) return Fail(flag.error());
    *target = *flag;
  }
  auto remaining = fields.list("remaining");
  if (!remaining) return Fail(remaining.error());
  if (*remaining != nullptr) {
    for (const auto& entry : **remaining) {
      const auto item = entry.if_string();
      if (!item) return Fail(wrong("remaining", "a list of strings"));
      envelope.remaining.push_back(std::string(*item));
    }
  }
  auto handoff = fields.nested("native_handoff");
  if (!handoff) return Fail(handoff.error());
  if (*handoff != nullptr) {
    auto read = read_handoff(**handoff);
    if (!read) return Fail(read.error());
    envelope.native_handoff = std::move(*read);
  }
  return envelope;
}

UninstallJudgement accept_cli_uninstall_result(const CliRunOutput& output, std::string_view plan_digest,
                                               bool accept_remnants) {
  auto envelope = parse_cli_uninstall_envelope(output.stdout_text);
  if (!envelope) return UninstallRefused{"the CLI returned an invalid uninstall handoff: " + envelope.error()};
  // An incomplete cleanup passes only if the user accepted remnants and the program says that it
  // applied this. With both true, one listed remnant and no complete cleanup, the report is
  // accepted; without the user's flag the same report is passed through.
  const bool cleanup_ok = envelope->cli_cleanup_complete || (accept_remnants && envelope->accepted_remaining);
  const bool remnants_ok = envelope->remaining.empty() || envelope->accepted_remaining;
  // A run ended by a signal has no `code`; an empty optional is unequal to 0, so it lands here
  // too.
  if (output.code != 0 || envelope->schema != 2 || !envelope->ok || !cleanup_ok || !remnants_ok) {
    return UninstallPassedThrough{};
  }
  // From here on the program has reported a finished cleanup, so a missing or unfitting hand-off
  // gets a message of its own instead of the program's output.
  if (!envelope->native_handoff) {
    return UninstallRefused{"the CLI cleanup completed without a native finalizer handoff"};
  }
  // The hand-off carries its own version and digest, checked apart from the envelope's. The digest
  // is compared byte for byte with the one the user confirmed.
  if (envelope->native_handoff->schema != 2 || envelope->native_handoff->plan_digest != plan_digest) {
    return UninstallRefused{"the native uninstall handoff does not match the confirmed plan"};
  }
  return UninstallAccepted{std::move(*envelope)};
}

}  // namespace qm::tray::updates
