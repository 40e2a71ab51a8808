#pragma once

// An alias definition as the rest of the gateway uses it: read once from a validated
// definition mapping into typed members, then shared, immutable, by every request that runs it.
//
// Failure: `from_validated` never throws for a definition that passed
// `validate_alias_definition`; members of an unexpected shape read as absent.
// Thread-safety: an AliasDefinition is immutable once built; share it as
// std::shared_ptr<const AliasDefinition> across threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "value/value.h"

namespace tolvan::validator {

struct ExitStatus;

/// A parsed exit code map (see `parse_exit_code_map` for its Value form).
struct ExitCodeMap {
  enum class Form { None, Shorthand, Map };

  /// One entry of a map, in declared order.
  struct Entry {
    std::string kind;  // "zero", "wildcard", "exact", "range", "from" or "to"
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    int status = 0;
    std::optional<std::string> text;  // the reason phrase; none (or empty): the default text
    std::string raw_key;
  };

  Form form = Form::None;
  int shorthand = 0;           // the status, for Form::Shorthand
  std::vector<Entry> entries;  // for Form::Map

  /// Reads the Value form; anything that is not one counts as no map, and entries without
  /// their integer fields are left out.
  static ExitCodeMap from_value(const Value& parsed);
  /// The Value form, as `parse_exit_code_map` returns it.
  Value to_value() const;
};

/// The status for a completed execution's exit code under `map` (see the Value overload).
ExitStatus resolve_exit_status(const ExitCodeMap& map, std::int64_t returncode);

enum class AliasType { Process, Container, Unknown };

/// One declared output: `source` in its text form; `content_type` for single_value,
/// `parameter_name` for a multiple_values entry.
struct OutputValue {
  std::string source;
  std::string content_type;
  std::string parameter_name;
};

/// The `output` field: a single value, or the multiple values in declared order.
struct AliasOutput {
  std::optional<OutputValue> single;
  std::vector<OutputValue> multiple;
};

/// One input file of a process alias: template texts.
struct InputFile {
  Value location;
  Value content;
};

/// One container volume, as declared.
struct Volume {
  std::string location;  // the path in the container (its text form; empty when absent)
  Value source;          // template; null: a file the gateway creates in the run directory
  Value content;         // template of a file's content
  std::string mode;      // "rw" when absent or false-like
  Value preserve;        // as written; see the preserve library
  std::string preserve_prefix;
};

class AliasDefinition {
 public:
  /// Reads a definition that `validate_alias_definition` accepted (it carries
  /// `_exit_code_map`). The mapping is kept as the Value form.
  static std::shared_ptr<const AliasDefinition> from_validated(Value definition);

  std::string name;
  AliasType type = AliasType::Unknown;
  Value type_value;  // `type` as written (absent is null), for messages
  Value command;     // the command template; null when absent
  std::string image;
  std::optional<std::string> user;  // a process alias's `user`, when set
  Value timeout;                    // as written; see executor's resolve_timeout
  /// `environment` in declared order: variable name and its definition.
  std::vector<std::pair<std::string, Value>> environment;
  std::vector<InputFile> files;
  std::vector<Volume> volumes;  // container volumes, in declared order
  AliasOutput output;
  ExitCodeMap exit_code_map;

  /// The definition mapping, `_exit_code_map` included. Read by the libraries that take a
  /// definition in this form (run directories, preservation, parameters, image policy).
  const Value& to_value() const { return value_; }
  /// The field `key` of the Value form, or null.
  const Value& field(std::string_view key) const;

 private:
  Value value_;
};

}  // namespace tolvan::validator
