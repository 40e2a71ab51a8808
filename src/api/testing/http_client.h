#pragma once

// Moved to the test-support library (testing/http_client.h); this path and these names stay
// for the tests that still use them.

#include "testing/http_client.h"

namespace tolvan::api::testing {

using tolvan::testing::Connection;
using tolvan::testing::http_request;
using tolvan::testing::HttpResponse;
using tolvan::testing::round_trip;

}  // namespace tolvan::api::testing
