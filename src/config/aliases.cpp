/*
 * Loads alias definitions from the YAML files of AliasDir into an AliasSet and publishes it as an
 * atomic snapshot that readers load without locking. load_aliases lists and sorts the .yaml and
 * .yml files. load_alias_file parses each file as one mapping or a list of mappings, and
 * check_definition validates each item and adds the accepted ones, keeping a name-to-file map
 * across all files to report duplicates. reload_aliases holds a mutex so only one reload runs at a
 * time, and it swaps the live set only when loading and the optional gate give no messages. The
 * record functions keep the time and result of startup and the latest reloads.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "config/config.h"
#include "validator/validator.h"
#include "value/yaml.h"
#include "workspace/workspace.h"

namespace tolvan::config {

namespace fs = std::filesystem;

namespace {

// The suffix test is case-sensitive, so x.YAML is not an alias file.
bool is_alias_file_name(const std::string& name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

std::shared_ptr<const Outcome> outcome_now(bool success) {
  return std::make_shared<const Outcome>(Outcome{success, std::chrono::system_clock::now()});
}

// Returns empty until the matching record function first stores an outcome; otherwise the Outcome
// is copied out of the shared snapshot.
std::optional<Outcome> read_outcome(const std::atomic<std::shared_ptr<const Outcome>>& slot) {
  const std::shared_ptr<const Outcome> outcome = slot.load();
  if (!outcome) return std::nullopt;
  return *outcome;
}

// lstat does not follow a symlink, so a dangling link at a marker path still counts as present.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A null setting means probe: either marker file, or the environment variable set to any value,
// even an empty one, marks a container. A set value is lowercased text compared with 1 and true,
// so yes, 0 or an empty text all mean not in a container.
bool running_in_container(const Value& container_setting, const std::string& dockerenv_path,
                          const std::string& containerenv_path, const char* env_name) {
  if (container_setting.is_null()) {
    return path_exists(dockerenv_path) || path_exists(containerenv_path) ||
           std::getenv(env_name) != nullptr;
  }
  const std::string word = to_lower(to_text(container_setting));
  return word == "1" || word == "true";
}

bool running_in_container(const Value& container_setting) {
  return running_in_container(container_setting, "/.dockerenv", "/run/.containerenv", "container");
}

// Refuses null definitions and repeated names, so the first definition of a name is kept; index_
// maps a name to its position in entries_, which keeps insertion order.
bool AliasSet::add(AliasPtr definition) {
  if (!definition || index_.contains(definition->name)) return false;
  index_.emplace(definition->name, entries_.size());
  // The name is copied first because definition is moved in the same emplace_back call, and
  // argument evaluation order is unspecified.
  std::string name = definition->name;
  entries_.emplace_back(std::move(name), std::move(definition));
  return true;
}

// Returns nullptr for an unknown name.
AliasPtr AliasSet::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : entries_[it->second].second;
}

Mapping AliasSet::to_mapping() const {
  Mapping all;
  for (const auto& [name, definition] : entries_)
    all.set(Value(name), definition->to_value());
  return all;
}

void Config::check_definition(const std::string& file, std::size_t index, Value definition,
                              AliasSet& aliases, std::map<std::string, std::string>& first_file,
                              std::vector<std::string>& errors) const {
  // A MaxTimeout of 0 becomes null, so the validator sees no cap.
  Value max_timeout = get("MaxTimeout");
  if (max_timeout.is_int() && max_timeout.as_int() == 0) max_timeout = Value();  // 0: no cap

  std::vector<std::string> messages;
  // A throw from the validator is reported like any other message, so one bad definition never
  // stops the rest of the file.
  try {
    messages = validator::validate_alias_definition(definition, max_timeout);
  } catch (const std::exception& e) {
    messages.push_back(e.what());
  }

  // What a usable name is, and the messages for one that is not, belong to the validator; the
  // store only files the definition under its name.
  const Value* name_value = definition.find("name");
  const bool usable_name =
      name_value != nullptr && name_value->is_string() && !name_value->as_string().empty();
  // Messages carry the alias name when it is non-empty text, and otherwise the item index, as in
  // a.yaml: item 2: followed by the message.
  const std::string prefix = usable_name ? file + ": alias '" + name_value->as_string() + "': "
                                         : file + ": item " + std::to_string(index) + ": ";
  for (const std::string& m : messages)
    errors.push_back(prefix + m);

  bool accepted = messages.empty() && usable_name;
  if (usable_name) {
    const std::string& name = name_value->as_string();
    // first_file spans every file of one load and records a name even when its definition failed
    // validation, so a later definition with that name is still reported as a duplicate that names
    // the first file.
    if (auto it = first_file.find(name); it != first_file.end()) {
      errors.push_back(file + ": duplicate alias name '" + name + "' (first defined in " +
                       it->second + ")");
      accepted = false;
    } else {
      first_file.emplace(name, file);
    }
  }
  // A definition that needs an external directory is refused when running in a container unless
  // ExternalDir is truthy.
  if (usable_name && workspace::needs_external_dir(definition) &&
      running_in_container(get("Container")) && !get("ExternalDir").truthy()) {
    errors.push_back(prefix +
                     "mounts a SharedDir-relative volume, which needs ExternalDir when running "
                     "in a container");
    accepted = false;
  }
  // Read into its typed form once, here; every request then shares it.
  if (accepted) aliases.add(validator::AliasDefinition::from_validated(std::move(definition)));
}

void Config::load_alias_file(const std::string& dir, const std::string& file, AliasSet& aliases,
                             std::map<std::string, std::string>& first_file,
                             std::vector<std::string>& errors) const {
  std::ifstream in(fs::path(dir) / file, std::ios::binary);
  if (!in) {
    errors.push_back(file + ": cannot read: " + std::generic_category().message(errno));
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    errors.push_back(file + ": cannot read: " + std::generic_category().message(errno));
    return;
  }
  Value document;
  try {
    document = load_yaml(text.str());
  } catch (const YamlError& e) {
    errors.push_back(file + ": invalid YAML: " + e.what());
    return;
  }
  // A file holding a single mapping is one alias, filed as item 0.
  if (document.is_mapping()) {
    check_definition(file, 0, std::move(document), aliases, first_file, errors);
    return;
  }
  if (!document.is_sequence()) {
    errors.push_back(file + ": expected an alias mapping or a list of alias mappings");
    return;
  }
  Sequence& items = document.as_sequence();
  // Items are moved out of the parsed document one at a time; a non-mapping item is reported and
  // the remaining items are still checked.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_mapping()) {
      errors.push_back(file + ": item " + std::to_string(i) + " is not a mapping");
      continue;
    }
    check_definition(file, i, std::move(items[i]), aliases, first_file, errors);
  }
}

std::pair<AliasSet, std::vector<std::string>> Config::load_aliases() const {
  AliasSet aliases;
  std::vector<std::string> errors;
  const std::string dir = to_text(get("AliasDir"));
  std::error_code ec;
  // An unset AliasDir, or a path that is not a directory, yields an empty set with one message.
  if (get("AliasDir").is_null() || !fs::is_directory(dir, ec)) {
    errors.push_back("AliasDir does not exist: " + dir);
    return {std::move(aliases), std::move(errors)};
  }

  std::vector<std::string> files;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    errors.push_back(dir + ": cannot read: " + ec.message());
    return {std::move(aliases), std::move(errors)};
  }
  // Only regular files, following symlinks, whose names end in .yaml or .yml are read; an entry
  // whose type cannot be read is skipped.
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (is_alias_file_name(name) && entry.is_regular_file(type_ec))
      files.push_back(std::move(name));
  }
  // Sorting makes the load order independent of directory order, and with it which file owns a
  // duplicated name: a.yaml is read before b.yml.
  std::sort(files.begin(), files.end());

  std::map<std::string, std::string> first_file;
  for (const std::string& file : files)
    load_alias_file(dir, file, aliases, first_file, errors);
  return {std::move(aliases), std::move(errors)};
}

void Config::apply_aliases(AliasSet aliases) {
  aliases_.store(std::make_shared<const AliasSet>(std::move(aliases)));
}

std::shared_ptr<const AliasSet> Config::aliases() const {
  return aliases_.load();
}

// Dereferences the stored set directly, so apply_aliases must have run before the first lookup.
AliasPtr Config::get_alias(std::string_view name) const {
  return aliases_.load()->find(name);
}

std::vector<Value> Config::get_all_aliases() const {
  // One snapshot is loaded for the whole walk, so a concurrent reload cannot mix two sets in the
  // result.
  const std::shared_ptr<const AliasSet> snapshot = aliases_.load();
  std::vector<Value> all;
  all.reserve(snapshot->size());
  for (const auto& [name, definition] : *snapshot)
    all.push_back(definition->to_value());
  return all;
}

std::vector<std::string> Config::reload_aliases(const ReloadGate& gate) {
  // The mutex orders reloads only against each other; readers keep using the old snapshot until
  // apply_aliases stores the new one.
  std::lock_guard<std::mutex> lock(reload_mutex_);
  auto [fresh, errors] = load_aliases();
  // Any load message leaves the live set unchanged and is returned as it is.
  if (!errors.empty()) return errors;
  if (gate) {
    // The gate sees the live set and the fresh one and can veto the swap by returning messages.
    std::vector<std::string> blocking = gate(*aliases_.load(), fresh);
    if (!blocking.empty()) return blocking;
  }
  apply_aliases(std::move(fresh));
  return {};
}

// Each record stores a fresh Outcome stamped with system_clock::now, replacing the previous one of
// its kind.
void Config::record_startup_success() {
  startup_.store(outcome_now(true));
}
void Config::record_auth_reload(bool success) {
  auth_reload_.store(outcome_now(success));
}
void Config::record_alias_reload(bool success) {
  alias_reload_.store(outcome_now(success));
}
std::optional<Outcome> Config::startup_outcome() const {
  return read_outcome(startup_);
}
std::optional<Outcome> Config::last_auth_reload() const {
  return read_outcome(auth_reload_);
}
std::optional<Outcome> Config::last_alias_reload() const {
  return read_outcome(alias_reload_);
}

}  // namespace tolvan::config
