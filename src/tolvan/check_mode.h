#pragma once

// `tolvan --check-config`.

#include <iosfwd>

#include "tolvan/cli.h"

namespace tolvan::config {
class Config;
}
namespace tolvan::auth {
class Auth;
}

namespace tolvan::service {

/// `--check-config`: loads the configuration with its overrides, AuthDir and AliasDir, and runs
/// the startup checks that have no side effect (container mode and engine, TLS files). Binds,
/// writes, pulls and creates nothing; nothing goes to the AppLog. Every problem is one line on
/// `err` with the text startup uses, warnings as "WARNING: ..."; on success
/// "Configuration OK (<n> aliases, <m> users, <k> public keys)" on `out`. Returns 0 when
/// nothing failed, else 1.
int check_configuration(const CommandLine& cl, config::Config& cfg, auth::Auth& auth,
                        std::ostream& out, std::ostream& err);

}  // namespace tolvan::service
