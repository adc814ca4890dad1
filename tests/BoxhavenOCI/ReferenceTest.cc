#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Digest.h"
#include "BoxhavenOCI/Reference.h"

namespace boxhaven::oci {
namespace {

const std::string kHex(64, 'a');
const std::string kDigest = "sha256:" + std::string(64, 'b');

struct ParseCase {
  std::string input;
  std::optional<std::string> domain;
  std::string path;
  std::optional<std::string> tag;
  std::optional<std::string> digest;
};

TEST(ReferenceTest, ParsesTheGrammar) {
  const ParseCase cases[] = {
      {"alpine", std::nullopt, "alpine", std::nullopt, std::nullopt},
      {"user/x", std::nullopt, "user/x", std::nullopt, std::nullopt},
      {"localhost/x:1", "localhost", "x", "1", std::nullopt},
      {"localhost:5000/x", "localhost:5000", "x", std::nullopt, std::nullopt},
      {"my.host/x", "my.host", "x", std::nullopt, std::nullopt},
      {"[::1]:5000/a/b_c:v1.2", "[::1]:5000", "a/b_c", "v1.2", std::nullopt},
      {"r.io/a/b:t@" + kDigest, "r.io", "a/b", std::nullopt, kDigest},
      {"r.io/a@" + kDigest, "r.io", "a", std::nullopt, kDigest},
      {"a__b.c-d:" + std::string(128, 't'), std::nullopt, "a__b.c-d", std::string(128, 't'),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ref = Reference::parse(c.input);
    EXPECT_EQ(ref.domain(), c.domain);
    EXPECT_EQ(ref.path(), c.path);
    EXPECT_EQ(ref.tag(), c.tag);
    EXPECT_EQ(ref.digest(), c.digest);
  }
}

TEST(ReferenceTest, RefusesMalformedReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(385, 'a'), "reference length 385 greater than 384"},
      {kHex, "cannot specify 64 byte hex string as reference"},
      {std::string(64, 'A'), "invalid format for image reference"},
      {"localhost", "invalid format for image reference"},
      {"x:" + std::string(129, 't'), "invalid format for image reference"},
      {"Upper/x", "invalid format for image reference"},
      {"bad_host.com:port/x", "invalid domain bad_host.com:port for reference bad_host.com:port/x"},
      {"x@sha256:" + std::string(63, 'a'), "invalid format for image reference"},
      {"r.io/" + std::string(251, 'a'), "repo length 256 greater than 255"},
      {"", "invalid format for image reference"},
      {"a//b", "invalid format for image reference"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    try {
      Reference::parse(input);
      ADD_FAILURE() << "parsed";
    } catch (const BoxhavenError& e) {
      EXPECT_TRUE(e.isCode(BoxhavenError::Code::invalidArgument));
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(ReferenceTest, TextFormsAndNormalisation) {
  auto ref = Reference::parse("alpine");
  ref.normalize();
  EXPECT_EQ(ref.path(), "alpine");
  EXPECT_EQ(ref.description(), "alpine:latest");

  auto hub = Reference::parse("docker.io/alpine");
  hub.normalize();
  EXPECT_EQ(hub.description(), "docker.io/library/alpine:latest");
  EXPECT_EQ(hub.resolvedDomain(), "registry-1.docker.io");

  auto pinned = Reference::parse("r.io/a@" + kDigest);
  pinned.normalize();
  EXPECT_EQ(pinned.tag(), std::nullopt);
  EXPECT_EQ(pinned.description(), "r.io/a@" + kDigest);

  EXPECT_EQ(Reference::parse("r.io/a:1").withDigest(kDigest).description(), "r.io/a@" + kDigest);
  EXPECT_EQ(Reference::parse("r.io/a@" + kDigest).withTag("v2").description(), "r.io/a:v2");
  EXPECT_THROW(Reference::parse("r.io/a").withTag("-bad"), BoxhavenError);
  try {
    Reference::parse("r.io/a").withTag("");
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.message(), "invalid format for image reference");
  }
  EXPECT_EQ(Reference("p", std::string("")).domain(), std::nullopt);
}

TEST(ReferenceTest, HubNamesAreSettings) {
  auto saved = HubSettings::current();
  HubSettings::set({"hub.example", "registry.hub.example"});
  auto ref = Reference::parse("hub.example/busybox");
  ref.normalize();
  EXPECT_EQ(ref.path(), "library/busybox");
  EXPECT_EQ(ref.resolvedDomain(), "registry.hub.example");
  HubSettings::set(saved);
}

TEST(DigestTest, ValidatesEncodings) {
  const std::pair<std::string, std::string> bad[] = {
      {"md5:" + kHex, "digest md5:" + kHex + " is not prefixed with sha256:"},
      {"sha256:abc", "digest sha256:abc must encode 64 hex characters, got 3"},
      {"sha256:" + std::string(64, 'A'),
       "digest sha256:" + std::string(64, 'A') + " must only contain lowercase hex characters"},
      {"sha256:" + std::string(63, 'a') + "/",
       "digest sha256:" + std::string(63, 'a') + "/ must only contain lowercase hex characters"},
  };
  for (const auto& [input, message] : bad) {
    SCOPED_TRACE(input);
    try {
      ParsedDigest::parse(input);
      ADD_FAILURE();
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  EXPECT_EQ(ParsedDigest::parsePathComponent(kHex).encoded, kHex);
  EXPECT_EQ(validatedDigestEncoding("sha256:" + kHex), kHex);
  EXPECT_FALSE(ParsedDigest::isValid("../../etc/passwd"));
  EXPECT_FALSE(ParsedDigest::isValid(kHex + ":x"));
  EXPECT_EQ(trimmingDigestPrefix("sha256:abc"), "abc");
  EXPECT_EQ(trimmingDigestPrefix("a:b:c"), "a:b:c");
  EXPECT_EQ(trimmingDigestPrefix(":b"), ":b");
  EXPECT_EQ(SHA256Hasher::hash("").encoded(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestTest, PathStaysInsideFolder) {
  EXPECT_EQ(ParsedDigest{kHex}.path("/tmp").string(), "/tmp/" + kHex);
  EXPECT_EQ(ParsedDigest{kHex}.path("/tmp/").string(), "/tmp/" + kHex);
  for (const std::string hostile : {"..", "../x", "a/b", ""}) {
    SCOPED_TRACE(hostile);
    EXPECT_THROW(ParsedDigest{hostile}.path("/tmp"), BoxhavenError);
  }
}

}  // namespace
}  // namespace boxhaven::oci
