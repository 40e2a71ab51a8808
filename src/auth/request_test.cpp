/*
 * Tests Auth::authenticate_request through the fixture's bearer and api_key helpers. Before each
 * test, SetUp writes an RSA and an EC public key plus three users into the fixture's auth
 * directory and loads it. Bearer tokens from make_token are signed with one of the two test keys.
 * A token without sub yields user jwt-anonymous with its own alias claim, while a sub naming a
 * configured user yields that user with the merged aliases. API key callers become the user
 * listing the key. Later tests rewrite the directory and reload, once under concurrent readers,
 * and expect each request to see exactly one loaded configuration.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "auth/testing/auth_dir.h"
#include "auth/testing/keys.h"

namespace tolvan::auth {
namespace {

using testing::key_item;
using testing::make_token;
using Messages = std::vector<std::string>;

// Current wall-clock time in whole seconds since the epoch plus 3600, used for exp claims;
// subtracting 7200 from it lands one hour in the past.
std::int64_t in_an_hour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

// Renders each alias with to_text and sorts the result, so rows compare the same whatever order a
// named user's configured and claimed aliases are merged in.
std::vector<std::string> sorted_texts(const Sequence& s) {
  std::vector<std::string> out;
  for (const Value& v : s)
    out.push_back(to_text(v));
  std::sort(out.begin(), out.end());
  return out;
}

// Configured: an RSA key then an EC key; ann and bob with API keys, cy with none.
class AuthenticateRequest : public testing::AuthDirTest {
 protected:
  // Runs before every test; a non-empty message list from load is a fatal failure here, so the
  // test body does not run on a broken setup.
  void SetUp() override {
    write("keys.yaml",
          key_item(testing::rsa_key().public_pem()) + key_item(testing::ec_key().public_pem()));
    write("users.yaml",
          "- username: ann\n"
          "  api_keys: [ann-key-1, ann-key-2]\n"
          "  aliases: [deploy, status]\n"
          "- username: bob\n"
          "  api_keys: bob-key\n"  // a single text is one key
          "  aliases: [status]\n"
          "- username: cy\n"
          "  aliases: [report]\n");
    ASSERT_EQ(load(), Messages{});
  }

  // Puts the token after the exact text Bearer and one space, the only prefix that the prefix test
  // shows selects the JWT path.
  std::optional<AuthInfo> bearer(const std::string& token) const {
    return auth_.authenticate_request(Headers{{"Authorization", "Bearer " + token}});
  }
  std::optional<AuthInfo> api_key(const std::string& key) const {
    return auth_.authenticate_request(Headers{{"X-API-Key", key}});
  }
};

TEST_F(AuthenticateRequest, BearerTokenIsTriedAgainstEachKeyInLoadOrder) {
  // Signed by the second key: the first refuses it as invalid, the second accepts it.
  const Value claims = Mapping{{"aliases", Sequence{"a", "b"}}, {"exp", in_an_hour()}};
  std::optional<AuthInfo> info = bearer(make_token(claims, testing::ec_key()));
  ASSERT_TRUE(info.has_value());
  // No sub claim, so the caller is the fixed user jwt-anonymous and allowed_aliases is the claim
  // itself; that is why allows accepts b and refuses c.
  EXPECT_EQ(info->to_value(), Value(Mapping{{"user_id", "jwt-anonymous"},
                                            {"type", "jwt"},
                                            {"allowed_aliases", Sequence{"a", "b"}}}));
  EXPECT_TRUE(info->allows("b"));
  EXPECT_FALSE(info->allows("c"));

  // These claims carry no exp and the token is still accepted; it is signed by the first loaded
  // key, so both key positions are exercised.
  info = bearer(make_token(Mapping{{"sub", "ann"}}, testing::rsa_key()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->user_id, "ann");
}

TEST_F(AuthenticateRequest, JwtCallersGetTheirAliases) {
  struct Row {
    const char* label;
    Value claims;
    std::optional<std::string> user_id;  // nullopt: refused
    std::vector<std::string> aliases;    // compared sorted
  };
  // Worked case SubNamesUserUnionEachOnce: ann is configured with deploy and status, the claim
  // adds status, extra, extra, and the result holds each name once, sorted as deploy, extra,
  // status. An empty sub counts as absent, and a sub naming no configured user is refused
  // outright.
  const Row rows[] = {
      {"NoSubNoAliases", Mapping{}, "jwt-anonymous", {}},
      {"NoSubRepeatsKept",
       Mapping{{"aliases", Sequence{"b", "a", "b"}}},
       "jwt-anonymous",
       {"a", "b", "b"}},
      {"EmptySubIsAnonymous",
       Mapping{{"sub", ""}, {"aliases", Sequence{"x"}}},
       "jwt-anonymous",
       {"x"}},
      {"SubNamesUserUnionEachOnce",
       Mapping{{"sub", "ann"}, {"aliases", Sequence{"status", "extra", "extra"}}},
       "ann",
       {"deploy", "extra", "status"}},
      {"SubNamesUserWithoutApiKeys", Mapping{{"sub", "cy"}}, "cy", {"report"}},
      {"SingleTextClaimIsOneAlias", Mapping{{"aliases", "deploy"}}, "jwt-anonymous", {"deploy"}},
      {"SubNamesNoUser", Mapping{{"sub", "zed"}, {"aliases", Sequence{"x"}}}, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    // Every row is checked with both key types, so alias handling must not depend on the signing
    // algorithm.
    for (const testing::TestKey* key : {&testing::rsa_key(), &testing::ec_key()}) {
      std::optional<AuthInfo> info = bearer(make_token(row.claims, *key));
      if (!row.user_id) {
        EXPECT_FALSE(info.has_value()) << row.label;
        continue;
      }
      ASSERT_TRUE(info.has_value()) << row.label;
      EXPECT_EQ(info->user_id, *row.user_id) << row.label;
      EXPECT_EQ(info->type, "jwt") << row.label;
      EXPECT_EQ(sorted_texts(info->allowed_aliases), row.aliases) << row.label;
    }
  }
  // Order and repeats of an anonymous caller's claim are kept as given.
  std::optional<AuthInfo> info =
      bearer(make_token(Mapping{{"aliases", Sequence{"b", "a", "b"}}}, testing::ec_key()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->allowed_aliases, (Sequence{"b", "a", "b"}));
}

TEST_F(AuthenticateRequest, ExpiredTokenIsRefused) {
  // exp is in_an_hour minus 7200, which is one hour before now.
  const Value claims = Mapping{{"sub", "ann"}, {"exp", in_an_hour() - 7200}};
  EXPECT_FALSE(bearer(make_token(claims, testing::rsa_key())).has_value());
  EXPECT_FALSE(bearer(make_token(claims, testing::ec_key())).has_value());
}

TEST_F(AuthenticateRequest, AttacksNeverAuthenticateNorFallBackToTheApiKey) {
  const Value claims = Mapping{{"sub", "ann"}, {"exp", in_an_hour()}};
  // Each token from attack_tokens comes with a valid X-API-Key for ann; a refused bearer token
  // must refuse the whole request rather than let the API key decide.
  for (const testing::Attack& attack : testing::attack_tokens(claims)) {
    const Headers headers{{"Authorization", "Bearer " + attack.token}, {"X-API-Key", "ann-key-1"}};
    EXPECT_FALSE(auth_.authenticate_request(headers).has_value()) << attack.label;
  }
  // An empty token after the prefix is refused too.
  EXPECT_FALSE(bearer("").has_value());
}

TEST_F(AuthenticateRequest, OnlyAnExactBearerPrefixSelectsTheJwtPath) {
  const std::string token = make_token(Mapping{{"sub", "bob"}}, testing::rsa_key());
  // Each prefix differs from the exact one in case, separator or scheme, so the Authorization
  // header is ignored and the API key decides: the caller is ann, not bob from the token's sub.
  for (const std::string prefix : {"bearer ", "BEARER ", "Bearer\t", "Basic "}) {
    std::optional<AuthInfo> info = auth_.authenticate_request(
        Headers{{"Authorization", prefix + token}, {"X-API-Key", "ann-key-1"}});
    ASSERT_TRUE(info.has_value()) << prefix;
    EXPECT_EQ(info->type, "api_key") << prefix;
    EXPECT_EQ(info->user_id, "ann") << prefix;
  }
  // The token is taken untrimmed.
  EXPECT_FALSE(bearer(" " + token).has_value());
  // The same token without the leading space is accepted, so the refusal just above comes from the
  // space alone.
  EXPECT_TRUE(bearer(token).has_value());
}

TEST_F(AuthenticateRequest, ApiKeyCallersAreTheUserHoldingTheKey) {
  std::optional<AuthInfo> info = api_key("ann-key-2");
  ASSERT_TRUE(info.has_value());
  // An API key caller gets type api_key and the user's configured aliases in their file order.
  EXPECT_EQ(info->to_value(), Value(Mapping{{"user_id", "ann"},
                                            {"type", "api_key"},
                                            {"allowed_aliases", Sequence{"deploy", "status"}}}));
  info = api_key("bob-key");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->user_id, "bob");

  // Near misses: empty, truncated, a single character, a trailing space, other letter case, and
  // two keys joined together; a key matches only as the whole exact text.
  for (const std::string key : {"", "bob-ke", "b", "bob-key ", "ANN-KEY-1", "ann-key-1ann-key-2"}) {
    EXPECT_FALSE(api_key(key).has_value()) << "'" << key << "'";
  }
  // With no header at all, nobody is authenticated.
  EXPECT_FALSE(auth_.authenticate_request(Headers{}).has_value());

  // Header names match whatever their case, through either form of lookup.
  info = auth_.authenticate_request(Headers{{"x-api-key", "ann-key-1"}});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->user_id, "ann");
  // The function form of lookup is asked for the name spelled X-API-Key; this lookup answers only
  // that spelling.
  info = auth_.authenticate_request([](std::string_view name) -> std::optional<std::string> {
    if (name == "X-API-Key") return "bob-key";
    return std::nullopt;
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->user_id, "bob");
}

TEST_F(AuthenticateRequest, EveryKeyOfManyUsersFindsItsOwnUserAndOnlyTextKeysMatch) {
  // Enough keys over several files that lookups go through a real table, not a handful of
  // entries; neighbouring keys differ only in their last characters.
  constexpr int kUsers = 3000;
  // Users are spread round-robin: user u goes into file u % 3 with keys key-<u>a and key-<u>b and
  // the single alias a<u>; for u = 7 that is users-1.yaml, key-7a, key-7b, a7.
  std::string files[3];
  for (int u = 0; u < kUsers; ++u) {
    files[u % 3] += "- username: u" + std::to_string(u) + "\n  api_keys: [key-" +
                    std::to_string(u) + "a, key-" + std::to_string(u) + "b]\n  aliases: [a" +
                    std::to_string(u) + "]\n";
  }
  // A number and a boolean are keys too, but no header text is the number 1234 or true.
  files[0] += "- username: numeric\n  api_keys: [1234, true]\n  aliases: [n]\n";
  for (int f = 0; f < 3; ++f)
    write("users-" + std::to_string(f) + ".yaml", files[f]);
  ASSERT_EQ(load(), Messages{});

  // Failures are counted instead of asserted inside the loop, so the many lookups report as a
  // single result.
  int wrong = 0;
  for (int u = 0; u < kUsers; ++u) {
    for (const char* suffix : {"a", "b"}) {
      const std::optional<AuthInfo> info = api_key("key-" + std::to_string(u) + suffix);
      if (!info || info->user_id != "u" + std::to_string(u) ||
          info->allowed_aliases != Sequence{"a" + std::to_string(u)}) {
        ++wrong;
      }
    }
    // key-<u>c and bare key-<u> must match nobody, so a near-neighbour or prefix match counts as
    // wrong.
    if (api_key("key-" + std::to_string(u) + "c") || api_key("key-" + std::to_string(u))) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // The YAML number 1234 and boolean true are not text keys, so the header texts 1234 and true
  // find no user.
  EXPECT_FALSE(api_key("1234").has_value());
  EXPECT_FALSE(api_key("true").has_value());
}

TEST_F(AuthenticateRequest, BearerTokenWithNoKeyConfiguredIsRefused) {
  // With keys.yaml removed there is no key to check a signature against, so a bearer token is
  // refused while API keys still work.
  remove("keys.yaml");
  write("users.yaml", "- username: ann\n  api_keys: [k]\n  aliases: [a]\n");
  ASSERT_EQ(load(), Messages{});
  EXPECT_FALSE(bearer(make_token(Mapping{}, testing::rsa_key())).has_value());
  EXPECT_TRUE(api_key("k").has_value());
}

TEST_F(AuthenticateRequest, ConcurrentRequestsSeeOneWholeConfiguration) {
  // Two directories give the same key to different users; a request must see one of them
  // whole, never a user list from one load and a key index from the other.
  const auto dir_a = tmp_ / "a";
  const auto dir_b = tmp_ / "b";
  // In a the shared key belongs to the only user, in b to the second user, after pad.
  tmp_.write("a/users.yaml", "- username: ann\n  api_keys: [shared]\n  aliases: [one]\n");
  tmp_.write("b/users.yaml",
             "- username: pad\n  api_keys: [other]\n  aliases: [x]\n"
             "- username: bob\n  api_keys: [shared]\n  aliases: [two]\n");
  ASSERT_EQ(load(dir_a), Messages{});

  // Readers spin until done is set; bad counts each result that is missing or pairs one load's
  // user with the other load's aliases.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!done.load()) {
      std::optional<AuthInfo> info = api_key("shared");
      const bool ok =
          info && ((info->user_id == "ann" && info->allowed_aliases == Sequence{"one"}) ||
                   (info->user_id == "bob" && info->allowed_aliases == Sequence{"two"}));
      if (!ok) bad.fetch_add(1);
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  // Forty reloads alternate b, a, b and so on after the initial a, so the last one (i = 39) leaves
  // a in place.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(load(i % 2 == 0 ? dir_b : dir_a), Messages{});
  }
  done.store(true);
  r1.join();
  r2.join();
  // Any absent or mismatched result seen by either reader fails the test here.
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tolvan::auth
