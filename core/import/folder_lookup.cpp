// Folder lookup by name.
#include "core/import/folder_lookup.hpp"

#include <string>

#include "core/base/casefold.hpp"

namespace qm {

namespace {

std::string folder_name_text(const json::Value* name) {
  if (!name) return {};
  switch (name->type()) {
    case json::Type::string:
      return std::string(name->as_string());
    case json::Type::null:
      return "None";
    case json::Type::boolean:
      return name->as_bool() ? "True" : "False";
    default:
      return json::write_compact(*name);
  }
}

}  // namespace

const json::Value* find_folder_by_name(std::span<const json::Value> folders, std::string_view key,
                                       std::size_t& cursor) {
  while (cursor < folders.size()) {
    // The cursor moves on before the folder is tested, so after a match it already stands past the
    // returned element. Calling again with the same cursor yields the next folder of that name,
    // and duplicates come out one by one until nullptr.
    const json::Value& folder = folders[cursor++];
    if (!folder.is_object()) continue;
    if (casefold_name(folder_name_text(folder.find("name"))) == key) return &folder;
  }
  return nullptr;
}

}  // namespace qm
