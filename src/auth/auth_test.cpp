/*
 * Tests Auth::load_auth_config through a temporary AuthDir fixture. Each case writes YAML files,
 * loads, and checks either the exact message list or, after a good load, the users, public keys
 * and API-key lookups in force. Message lists are compared whole, so they pin both the wording and
 * the order. Per-file problems come first, file by file in name order. Validation problems follow
 * once every file has been read: key problems first, then each user's.
 */
#include "auth/auth.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/testing/auth_dir.h"
#include "auth/testing/keys.h"
#include "config/config.h"
#include "value/yaml.h"

namespace tolvan::auth {
namespace {

using testing::AuthDirTest;
using testing::key_item;
using Messages = std::vector<std::string>;

// Takes the YAML reader's own message for `text`, so the expected "invalid YAML" line follows the
// reader rather than copying its wording; text that parses fails the test and yields an empty
// string.
std::string yaml_error(std::string_view text) {
  try {
    load_yaml(text);
  } catch (const YamlError& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a YAML error for: " << text;
  return {};
}

// Authenticates with only an X-API-Key header and returns the resulting user_id, or nullopt when
// no user holds the key.
std::optional<std::string> api_key_user(const Auth& a, const std::string& key) {
  std::optional<AuthInfo> info = a.authenticate_request(Headers{{"X-API-Key", key}});
  if (!info) return std::nullopt;
  return info->user_id;
}

using LoadAuthConfig = AuthDirTest;

TEST_F(LoadAuthConfig, ReportsEveryProblemInItsFixedOrder) {
  // The unclosed bracket fails the parse, so a.yaml adds one message and none of its items.
  const std::string bad_yaml = "- username: [unclosed\n";
  write("a.yaml", bad_yaml);
  // An empty file is not a list, so it gets the same message as a top-level mapping.
  write("b.yml", "");
  write("c.yaml", "username: top-level mapping\n");
  // The two bad keys are reported after all per-file messages because validate checks every key
  // before any user. The first is unparsable; the second, 42, is not text. Bob's k1 clashes with
  // ann, and his second k2 clashes with his own first.
  write("d.yaml",
        "- just a string\n"
        "- role: admin\n"
        "- public_key: not a key\n"
        "- public_key: 42\n"
        "- username: ann\n"
        "  api_keys: [k1]\n"
        "  aliases: [deploy]\n"
        "- username: bob\n"
        "  api_keys: [k1, k2, k2]\n"
        "  aliases: []\n");
  // Ann's second definition is reported while her k3 stays unique; cy's k2 was first listed by
  // bob.
  write("e.yml",
        "- username: ann\n"
        "  api_keys: [k3]\n"
        "  aliases: [deploy]\n"
        "- username: cy\n"
        "  api_keys: [k2]\n"
        "  aliases: [deploy]\n");
  // Not auth files: neither is read.
  write("notes.txt", "- [broken\n");
  // is_auth_file compares suffixes case-sensitively, so ".YAML" is skipped like ".txt".
  write("extra.YAML", "- [broken\n");

  EXPECT_EQ(load(),
            (Messages{
                "a.yaml: invalid YAML: " + yaml_error(bad_yaml),
                "b.yml: expected a YAML list at top level",
                "c.yaml: expected a YAML list at top level",
                "d.yaml: each item must be a mapping",
                "d.yaml: item is neither a user (missing 'username') nor a JWT public key "
                "(missing 'public_key')",
                "d.yaml: invalid JWT public key format",
                "d.yaml: invalid JWT public key format",
                "d.yaml: API key duplicated for user 'bob' (already used by 'ann' in d.yaml)",
                "d.yaml: API key duplicated for user 'bob' (already used by 'bob' in d.yaml)",
                "d.yaml: user 'bob' has no allowed aliases",
                "e.yml: duplicate username 'ann' (first defined in d.yaml)",
                "e.yml: API key duplicated for user 'cy' (already used by 'bob' in d.yaml)",
            }));
  // A load with any message replaces nothing, so the state stays empty.
  EXPECT_TRUE(auth_.users().empty());
  EXPECT_TRUE(auth_.public_keys().empty());
}

TEST_F(LoadAuthConfig, UsersWithoutApiKeysNeedAJwtKey) {
  // For bob, "api_keys: ~" and an empty "aliases:" are null, which as_list turns into empty lists.
  write("users.yaml",
        "- username: ann\n"
        "  aliases: [deploy]\n"
        "- username: bob\n"
        "  api_keys: ~\n"
        "  aliases:\n");
  EXPECT_EQ(load(),
            (Messages{
                "users.yaml: user 'ann' has no api_keys and no JWT public key is configured",
                "users.yaml: user 'bob' has no allowed aliases",
                "users.yaml: user 'bob' has no api_keys and no JWT public key is configured",
            }));

  write("users.yaml",
        "- username: ann\n"
        "  aliases: [deploy]\n");
  // Any public key, even one configured in another file, lifts the api_keys requirement for every
  // user.
  write("keys.yaml", key_item(testing::ec_key().public_pem()));
  EXPECT_EQ(load(), Messages{});
  EXPECT_EQ(auth_.users().size(), 1u);
}

TEST_F(LoadAuthConfig, MissingAuthDirIsTheOnlyMessage) {
  write("users.yaml", "- [broken\n");
  const auto regular_file = tmp_.write("plain-file", "");
  // The directory check runs before any file is read, so the broken users.yaml never shows up.
  EXPECT_EQ(load(regular_file), Messages{"AuthDir does not exist: " + regular_file.string()});
  const auto missing = tmp_ / "missing";
  EXPECT_EQ(load(missing), Messages{"AuthDir does not exist: " + missing.string()});

  config::Config unset;  // never loaded: AuthDir reads as null
  // A null AuthDir is shown in its text form, "None".
  EXPECT_EQ(auth_.load_auth_config(unset.get("AuthDir")), Messages{"AuthDir does not exist: None"});
}

TEST_F(LoadAuthConfig, OversizedFileIsReportedWithTheWayOut) {
  // 100,000 users in one file pass the per-file limit; so does a file of multi-byte text,
  // which the reader stops in the middle of a character. Neither may stop the load with
  // anything but the size message, and the same users split over files load fine.
  std::string all;
  std::string parts[3];
  // Each item is about seventy bytes, so the whole set exceeds the limit while each third in
  // `parts` stays under it.
  for (int u = 0; u < 100000; ++u) {
    const std::string item = "- username: user" + std::to_string(u) + "\n  api_keys: [key-" +
                             std::to_string(u) + "-0123456789abcdef]\n  aliases: [hello]\n";
    all += item;
    parts[u % 3] += item;
  }
  ASSERT_GT(all.size(), kMaxYamlBytes);
  // The reader stops at the limit and marks the file too large, which skips the UTF-8 check, so
  // the load goes on to the YAML reader's size message.
  write("all-users.yaml", all);
  // One byte, then four-byte characters: a read that stops at any multiple of 4 bytes ends
  // inside a character.
  std::string wide = "#";
  // The leading "#" makes the file a YAML comment, so only its size can be wrong.
  while (wide.size() <= kMaxYamlBytes + 200000)
    wide += "\xf0\x9f\x98\x80";  // U+1F600
  write("wide.yaml", wide + "\n");
  const std::string too_large =
      ": invalid YAML: document is larger than the 4 MiB limit for one file; split it into "
      "several files";
  EXPECT_EQ(load(), (Messages{"all-users.yaml" + too_large, "wide.yaml" + too_large}));

  remove("all-users.yaml");
  remove("wide.yaml");
  for (int f = 0; f < 3; ++f)
    write("users-" + std::to_string(f) + ".yaml", parts[f]);
  ASSERT_EQ(load(), Messages{});
  EXPECT_EQ(api_key_user(auth_, "key-99999-0123456789abcdef"), "user99999");
}

TEST_F(LoadAuthConfig, ItemsAreTakenInFileNameOrderAndKeptAsRead) {
  const std::string pem = testing::rsa_key().public_pem();
  write("b.yml",
        "- username: bob\n"
        "  api_keys: [bob-key]\n"
        "  aliases: [status]\n");
  write("a.yaml",
        "- username: ann\n"
        "  api_keys: [ann-key]\n"
        "  aliases: [deploy]\n"
        "  team: ops\n" +
            key_item(pem) + "  username: ignored-because-it-is-a-key\n");
  // Names sort by byte value, giving B.yaml, a.yaml, b.yml.
  write("B.yaml",  // upper case sorts before lower case
        "- username: zed\n"
        "  api_keys: [zed-key]\n"
        "  aliases: [x]\n");

  ASSERT_EQ(load(), Messages{});
  const Sequence users = auth_.users();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].at("username"), Value("zed"));
  // Users are kept as read, with fields such as team untouched.
  EXPECT_EQ(users[1],
            load_yaml("username: ann\napi_keys: [ann-key]\naliases: [deploy]\nteam: ops\n"));
  EXPECT_EQ(users[2].at("username"), Value("bob"));
  EXPECT_EQ(auth_.public_keys(), Sequence{pem});
  EXPECT_EQ(api_key_user(auth_, "ignored-because-it-is-a-key"), std::nullopt);
}

TEST_F(LoadAuthConfig, FailedLoadKeepsThePreviousConfigurationInForce) {
  write("users.yaml",
        "- username: ann\n"
        "  api_keys: [ann-key]\n"
        "  aliases: [deploy]\n");
  write("keys.yaml", key_item(testing::rsa_key().public_pem()));
  ASSERT_EQ(load(), Messages{});
  const Sequence users = auth_.users();
  const Sequence keys = auth_.public_keys();

  // A new user and key alongside a broken file: nothing of it takes effect.
  write("more.yaml",
        "- username: bob\n"
        "  api_keys: [bob-key]\n"
        "  aliases: [deploy]\n" +
            key_item(testing::ec_key().public_pem()));
  // zz.yaml lacks aliases, so the valid bob and EC key in more.yaml are refused along with it.
  write("zz.yaml", "- username: cy\n  api_keys: [cy-key]\n");
  EXPECT_EQ(load(), Messages{"zz.yaml: user 'cy' has no allowed aliases"});
  EXPECT_EQ(auth_.users(), users);
  EXPECT_EQ(auth_.public_keys(), keys);
  EXPECT_EQ(api_key_user(auth_, "ann-key"), "ann");
  EXPECT_EQ(api_key_user(auth_, "bob-key"), std::nullopt);

  // Neither does a load that stops on an unreadable file.
  std::filesystem::create_directory(auth_dir() / "dir.yaml");
  EXPECT_THROW(load(), std::runtime_error);
  std::filesystem::remove(auth_dir() / "dir.yaml");
  write("bad-utf8.yaml", "- username: \xff\xfe\n");
  EXPECT_THROW(load(), std::runtime_error);
  remove("bad-utf8.yaml");
  EXPECT_EQ(auth_.users(), users);

  // A good load after the failed ones replaces what was in force before them.
  remove("users.yaml");
  write("zz.yaml", "- username: cy\n  api_keys: [cy-key]\n  aliases: [x]\n");
  ASSERT_EQ(load(), Messages{});
  EXPECT_EQ(api_key_user(auth_, "ann-key"), std::nullopt);
  EXPECT_EQ(api_key_user(auth_, "bob-key"), "bob");
  EXPECT_EQ(api_key_user(auth_, "cy-key"), "cy");
  // Both files with keys still remain, the RSA key from keys.yaml and the EC key from more.yaml.
  EXPECT_EQ(auth_.public_keys().size(), 2u);
}

TEST_F(LoadAuthConfig, EmptyDirectoryIsAValidEmptyConfiguration) {
  write("users.yaml", "- username: ann\n  api_keys: [k]\n  aliases: [a]\n");
  ASSERT_EQ(load(), Messages{});
  remove("users.yaml");
  // An empty directory passes validation, and its empty state replaces ann.
  EXPECT_EQ(load(), Messages{});
  EXPECT_TRUE(auth_.users().empty());
  EXPECT_TRUE(auth_.public_keys().empty());
}

}  // namespace
}  // namespace tolvan::auth
