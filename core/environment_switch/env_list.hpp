// The rows of `env list`: the built-in environments the user can switch to
// and the registry's custom ones, and the probe that decides whether staging
// is offered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environments/environment_registry.hpp"

namespace qm {

// One listed environment.
struct EnvironmentListing {
  std::string name;
  std::string url;
  bool selected = false;
  friend bool operator==(const EnvironmentListing&, const EnvironmentListing&) = default;
};

// Whether this machine may switch to staging; `known` is false when no
// staging session could be asked.
struct StagingEligibility {
  bool eligible = false;
  bool known = false;
  std::string message;
};

// Asks the service with the staging profile's bearer (its token variable when
// staging is active, else its OAuth session); unknown without one.
[[nodiscard]] StagingEligibility staging_eligibility_status();

// Asks `GET <staging origin>/api/environments/eligibility` with `token` as the
// bearer; unknown when the request cannot be made or answered.
[[nodiscard]] StagingEligibility check_staging_eligibility(std::string_view staging_url, const std::string& token);

// The custom rows: registry entries other than `production` and `staging`,
// sorted by name in byte order. No registry file (or a directory in its place)
// gives none.
[[nodiscard]] std::expected<std::vector<RegistryEntry>, MalformedRegistry> listed_registry_entries();

}  // namespace qm
