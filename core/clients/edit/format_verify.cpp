// Independent parses of planned TOML and YAML texts, and the labels of
// header edits shared by the TOML and YAML header editors.
#include "core/clients/edit/format_verify.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <exception>

#include "core/clients/edit/yaml_block.hpp"

namespace qm {
namespace {

constexpr std::string_view kCorruptReason =
    "the planned edit would corrupt the configuration ({}); no file was changed";

std::string positioned(std::size_t line, std::size_t column, std::string_view message) {
  return fmt::format("line {}, column {}: {}", line, column, message);
}

// The refusal of `after` when `failure_of(after)` reports a failure.
template <typename FailureOf>
std::optional<ClientConfigError> refusal(const std::string& path, const std::optional<std::string>& before,
                                         std::string_view after, std::string_view format_name, FailureOf&& failure_of) {
  // An edit that changes nothing is a no-op of the plan, whatever the file holds.
  if (before && *before == after) return std::nullopt;
  auto failure = failure_of(after);
  if (!failure) return std::nullopt;
  if (before && failure_of(*before))
    return invalid_config_error(
        path, fmt::format("the file does not parse as {} ({}); no file was changed", format_name, *failure));
  return invalid_config_error(path, fmt::format(fmt::runtime(kCorruptReason), *failure));
}

std::optional<std::string> yaml_subset_or_parse_failure(std::string_view text) {
  // The subset check comes first: an edit must leave a file that the block
  // editor can read again, not only one that some YAML parser accepts.
  if (auto shape = validate_yaml_shape(text); !shape) return shape.error();
  return yaml_parse_failure(text);
}

}  // namespace

std::optional<std::string> toml_parse_failure(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    if (begin) return positioned(begin.line, begin.column, error.description());
    return std::string(error.description());
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::optional<std::string> yaml_parse_failure(std::string_view text) {
  try {
    (void)YAML::Load(std::string(text));
    return std::nullopt;
  } catch (const YAML::Exception& error) {
    if (!error.mark.is_null())
      return positioned(static_cast<std::size_t>(error.mark.line) + 1, static_cast<std::size_t>(error.mark.column) + 1,
                        error.msg);
    return error.msg;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::optional<ClientConfigError> toml_edit_refusal(const std::string& path, const std::optional<std::string>& before,
                                                   std::string_view after) {
  return refusal(path, before, after, "TOML", toml_parse_failure);
}

ClientConfigResult<void> plan_verified_toml_edit(ConfigPlan& plan, const std::string& path,
                                                 const std::optional<std::string>& before, std::string after,
                                                 std::string_view label, bool is_private) {
  if (auto refused = toml_edit_refusal(path, before, after)) return std::unexpected(std::move(*refused));
  return plan_file_edit(plan, path, std::move(after), label, is_private);
}

ClientConfigResult<void> plan_verified_yaml_edit(ConfigPlan& plan, const std::string& path,
                                                 const std::optional<std::string>& before, std::string after,
                                                 std::string_view label, bool is_private) {
  if (auto refused = refusal(path, before, after, "YAML", yaml_subset_or_parse_failure))
    return std::unexpected(std::move(*refused));
  return plan_file_edit(plan, path, std::move(after), label, is_private);
}

HeaderEditLabel header_edit_label(std::string_view header_name, std::optional<std::string_view> value, bool secret) {
  // A credential is a secret whether or not the caller said so.
  if (secret || is_secret_bearing_header_edit(header_name, value)) return {std::string(kSecretBearingLabel), true};
  const bool setting = value.has_value();
  if (header_name == "Authorization")
    return {setting ? "set authorization header" : "clear authorization header", false};
  if (header_name == "X-Quillmesh-Workspace")
    return {setting ? "set workspace header" : "clear workspace header", false};
  return {setting ? "set header" : "clear header", false};
}

}  // namespace qm
