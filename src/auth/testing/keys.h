#pragma once

// Moved to the test-support library (testing/keys.h); this path and these names stay for the
// tests that still use them.

#include "testing/keys.h"

namespace tolvan::auth::testing {

using tolvan::testing::Attack;
using tolvan::testing::attack_tokens;
using tolvan::testing::ec_key;
using tolvan::testing::jose_header;
using tolvan::testing::key_item;
using tolvan::testing::make_token;
using tolvan::testing::other_ec_key;
using tolvan::testing::other_rsa_key;
using tolvan::testing::rsa_key;
using tolvan::testing::segment;
using tolvan::testing::TestKey;
using tolvan::testing::token_with;

}  // namespace tolvan::auth::testing
