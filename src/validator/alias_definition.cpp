// Reading a validated alias definition into its typed form.

#include "validator/alias_definition.h"

#include "validator/validator.h"

namespace tolvan::validator {
namespace {

// Returns the entry under `key` when `mapping` is a mapping that holds it, else a reference to one
// function-local static null. Callers can therefore chain lookups on any Value (a scalar, a list,
// a missing entry) without checking for absence first.
const Value& field_of(const Value& mapping, std::string_view key) {
  static const Value kNull;
  const Value* v = mapping.is_mapping() ? mapping.find(key) : nullptr;
  return v != nullptr ? *v : kNull;
}

// Only a value that reports is_int yields a number; a float or a text such as "3" reads as absent,
// the same as a missing key.
std::optional<std::int64_t> int_field(const Value& entry, std::string_view key) {
  const Value& v = field_of(entry, key);
  if (!v.is_int()) return std::nullopt;
  return v.as_int();
}

// Drops the entry (nullopt) when `status` is not an integer. A kind that is not text becomes the
// empty string, which is not "zero", so such an entry also needs `lo` and `hi`. Example: {kind:
// "zero", status: 200} is kept with lo 0, hi 0 and status 200.
std::optional<ExitCodeMap::Entry> read_entry(const Value& entry) {
  const Value& kind = field_of(entry, "kind");
  ExitCodeMap::Entry read;
  read.kind = kind.is_string() ? kind.as_string() : std::string();
  const std::optional<std::int64_t> status = int_field(entry, "status");
  const std::optional<std::int64_t> lo = int_field(entry, "lo");
  const std::optional<std::int64_t> hi = int_field(entry, "hi");
  if (!status) return std::nullopt;
  // A "zero" entry applies to exit code 0 alone; every other entry needs its range.
  if (read.kind != "zero" && (!lo || !hi)) return std::nullopt;
  read.status = static_cast<int>(*status);
  read.lo = lo.value_or(0);
  read.hi = hi.value_or(0);
  const Value& text = field_of(entry, "text");
  if (text.is_string()) read.text = text.as_string();
  // A null or absent raw_key becomes the empty string; any other value is kept in its to_text
  // form.
  const Value& raw_key = field_of(entry, "raw_key");
  read.raw_key = raw_key.is_null() ? std::string() : to_text(raw_key);
  return read;
}

// Anything but a mapping gives an empty AliasOutput. When `single_value` is present it is returned
// before `multiple_values` is looked at, so a mapping with both keys reads as a single value. A
// `multiple_values` item that is not a mapping still adds an OutputValue, built from field_of's
// null.
AliasOutput read_output(const Value& output) {
  AliasOutput read;
  if (!output.is_mapping()) return read;
  if (const Value* single = output.find("single_value")) {
    OutputValue value;
    value.source = to_text(field_of(*single, "source"));
    value.content_type = to_text(field_of(*single, "content-type"));
    read.single = std::move(value);
    return read;
  }
  const Value& entries = field_of(output, "multiple_values");
  if (!entries.is_sequence()) return read;
  for (const Value& entry : entries.as_sequence()) {
    OutputValue value;
    value.source = to_text(field_of(entry, "source"));
    value.parameter_name = to_text(field_of(entry, "parameter_name"));
    read.multiple.push_back(std::move(value));
  }
  return read;
}

}  // namespace

// Expects a two-item list: ["shorthand", <int>] or ["map", [entries]]. Any other shape, form word
// or payload type leaves `form` as None. Map entries that read_entry rejects are skipped, and the
// rest keep their order.
ExitCodeMap ExitCodeMap::from_value(const Value& parsed) {
  ExitCodeMap map;
  if (!parsed.is_sequence() || parsed.as_sequence().size() != 2) return map;
  const Value& form = parsed.as_sequence()[0];
  const Value& payload = parsed.as_sequence()[1];
  if (!form.is_string()) return map;
  if (form.as_string() == "shorthand" && payload.is_int()) {
    map.form = Form::Shorthand;
    map.shorthand = static_cast<int>(payload.as_int());
  } else if (form.as_string() == "map" && payload.is_sequence()) {
    map.form = Form::Map;
    for (const Value& entry : payload.as_sequence()) {
      if (std::optional<Entry> read = read_entry(entry)) map.entries.push_back(std::move(*read));
    }
  }
  return map;
}

// Builds the shape that from_value reads: None gives null, Shorthand gives ["shorthand", status],
// and Map gives ["map", [one mapping per entry]]. Each mapping carries all six keys, and a missing
// `text` is written as null, which read_entry reads back as no text.
Value ExitCodeMap::to_value() const {
  switch (form) {
    case Form::None:
      return nullptr;
    case Form::Shorthand:
      return Sequence{"shorthand", shorthand};
    case Form::Map:
      break;
  }
  Sequence listed;
  for (const Entry& e : entries) {
    listed.emplace_back(Mapping{{"kind", e.kind},
                                {"lo", e.lo},
                                {"hi", e.hi},
                                {"status", e.status},
                                {"text", e.text ? Value(*e.text) : Value()},
                                {"raw_key", e.raw_key}});
  }
  return Sequence{"map", std::move(listed)};
}

// Stores the whole definition in value_ first, so that every later `field` lookup reads the kept
// copy and the Values it returns live as long as `def`. Each typed member is then derived from
// that copy. A field of an unexpected shape is left at its default instead of failing.
std::shared_ptr<const AliasDefinition> AliasDefinition::from_validated(Value definition) {
  auto def = std::make_shared<AliasDefinition>();
  def->value_ = std::move(definition);
  const Value& name = def->field("name");
  def->name = name.is_string() ? name.as_string() : std::string();
  def->type_value = def->field("type");
  // Only the exact texts "process" and "container" set `type`; anything else leaves Unknown, while
  // type_value keeps what was written for messages.
  if (def->type_value == Value("process")) def->type = AliasType::Process;
  if (def->type_value == Value("container")) def->type = AliasType::Container;
  def->command = def->field("command");
  const Value& image = def->field("image");
  def->image = image.is_null() ? std::string() : to_text(image);
  const Value& user = def->field("user");
  // `user` stays unset when it is null, empty, false or 0, not only when it is absent.
  if (user.truthy()) def->user = to_text(user);
  def->timeout = def->field("timeout");
  const Value& environment = def->field("environment");
  if (environment.is_mapping()) {
    // Keys are converted to text and values kept as written, in the mapping's iteration order.
    for (const auto& [key, value] : environment.as_mapping()) {
      def->environment.emplace_back(to_text(key), value);
    }
  }
  const Value& files = def->field("files");
  if (files.is_sequence()) {
    for (const Value& file : files.as_sequence()) {
      // Each entry yields its location and content Values; an entry that is not a mapping yields
      // two nulls through field_of.
      def->files.push_back({field_of(file, "location"), field_of(file, "content")});
    }
  }
  const Value& volumes = def->field("volumes");
  if (volumes.is_sequence()) {
    for (const Value& entry : volumes.as_sequence()) {
      // Volume entries that are not mappings are skipped, so a position in `volumes` can differ
      // from the declared position.
      if (!entry.is_mapping()) continue;
      const Value& location = field_of(entry, "location");
      const Value& mode = field_of(entry, "mode");
      const Value& prefix = field_of(entry, "preservePrefix");
      Volume volume;
      volume.location = location.is_null() ? std::string() : to_text(location);
      volume.source = field_of(entry, "source");
      volume.content = field_of(entry, "content");
      // A mode that is absent, null, empty, false or 0 becomes "rw".
      volume.mode = mode.truthy() ? to_text(mode) : std::string("rw");
      volume.preserve = field_of(entry, "preserve");
      volume.preserve_prefix = prefix.is_null() ? std::string() : to_text(prefix);
      def->volumes.push_back(std::move(volume));
    }
  }
  def->output = read_output(def->field("output"));
  // `_exit_code_map` is the key validate_alias_definition writes. A definition without it reads as
  // Form::None.
  def->exit_code_map = ExitCodeMap::from_value(def->field("_exit_code_map"));
  return def;
}

// Looks up the kept mapping; an absent key gives the shared static null from field_of.
const Value& AliasDefinition::field(std::string_view key) const {
  return field_of(value_, key);
}

}  // namespace tolvan::validator
