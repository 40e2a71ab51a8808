// Callers identified by API keys and by RS256 JSON Web Tokens.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/support.h"

namespace tolvan::e2e {
namespace {

// Puts four spaces before each line so the PEM nests as a YAML block scalar under "public_key: |".
// For example, "A\nB\n" becomes "    A\n    B\n", and "A\nB" gives the same result, because the
// piece after the last newline also ends with one.
std::string indent(const std::string& pem) {
  std::string out;
  std::size_t start = 0;
  while (start < pem.size()) {
    const std::size_t end = pem.find('\n', start);
    out += "    " + pem.substr(start, end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Seconds since the Unix epoch, the unit of a token's "exp" claim.
long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Authentication, ApiKeysAndTokensFromEveryConfiguredKey) {
  const auto [first_private, first_public] = make_rsa_key();
  const auto [second_private, second_public] = make_rsa_key();
  // The stranger's key is never configured, so tokens it signs must be refused.
  const auto [stranger_private, stranger_public] = make_rsa_key();
  (void)stranger_public;

  Gateway gw;
  // Two keys in one YAML list; the rows check that tokens signed with the second key are accepted
  // too.
  gw.write("auth.d/keys.yaml", "- public_key: |\n" + indent(first_public) + "- public_key: |\n" +
                                   indent(second_public));
  ASSERT_TRUE(gw.start()) << gw.err();

  // Valid tokens expire 600 seconds from now, and the expired one expired 60 seconds ago.
  const std::string exp = std::to_string(now() + 600);
  const std::string anonymous =
      sign_rs256(second_private, R"({"aliases": ["echo"], "exp": )" + exp + "}");
  const std::string as_alice = sign_rs256(first_private, R"({"sub": "alice", "exp": )" + exp + "}");
  const std::string unknown_sub =
      sign_rs256(first_private, R"({"sub": "mallory", "aliases": ["echo"], "exp": )" + exp + "}");
  const std::string expired = sign_rs256(
      first_private, R"({"aliases": ["echo"], "exp": )" + std::to_string(now() - 60) + "}");
  const std::string foreign =
      sign_rs256(stranger_private, R"({"aliases": ["echo"], "exp": )" + exp + "}");

  struct Row {
    const char* what;
    HeaderList headers;
    std::string alias;
    int status;
  };
  // A token's "aliases" claim alone grants only those aliases; a "sub" naming a known user adds
  // that user's aliases. An invalid bearer token gives 401 even next to a valid API key, while a
  // lower-case "bearer" scheme is not taken as a token, so the API key decides.
  const Row rows[] = {
      {"token from the second key", {{"Authorization", "Bearer " + anonymous}}, "echo?text=t", 200},
      {"token grants only its aliases", {{"Authorization", "Bearer " + anonymous}}, "multi", 403},
      {"sub adds the user's aliases", {{"Authorization", "Bearer " + as_alice}}, "multi", 200},
      {"sub naming no user", {{"Authorization", "Bearer " + unknown_sub}}, "echo?text=t", 401},
      {"expired token", {{"Authorization", "Bearer " + expired}}, "echo?text=t", 401},
      {"key not configured", {{"Authorization", "Bearer " + foreign}}, "echo?text=t", 401},
      {"bad token beats a good API key",
       {{"Authorization", "Bearer " + foreign}, {"X-API-Key", "alice-key"}},
       "echo?text=t",
       401},
      {"lower-case bearer falls back to the API key",
       {{"Authorization", "bearer " + anonymous}, {"X-API-Key", "bob-key"}},
       "echo?text=t",
       200},
      {"empty API key", {{"X-API-Key", ""}}, "echo?text=t", 401},
  };
  for (const Row& row : rows) {
    HeaderList headers = row.headers;
    headers.emplace_back("X-Correlation-ID", "auth-row");
    const HttpResponse r = gw.request("POST", "/run/" + row.alias, headers);
    EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
  }

  // A separate request with its own correlation ID, so its audit line can be found; a token
  // without "sub" is expected to appear as user=jwt-anonymous.
  gw.request("POST", "/run/echo?text=t",
             {{"Authorization", "Bearer " + anonymous}, {"X-Correlation-ID", "jwt-anon"}});
  // Polled, because the audit line may be written after the response has been received.
  EXPECT_TRUE(eventually([&] {
    return gw.audit_log().find("cid=jwt-anon user=jwt-anonymous alias=echo status=200") !=
           std::string::npos;
  })) << gw.audit_log();
}

}  // namespace
}  // namespace tolvan::e2e
