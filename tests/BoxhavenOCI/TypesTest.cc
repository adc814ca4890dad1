#include <gtest/gtest.h>

#include <string>

#include "BoxhavenOCI/Types.h"

namespace boxhaven::oci {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'c');

std::string descriptorJSON(const std::string& digest, const std::string& size) {
  return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + digest +
         R"(","size":)" + size + "}";
}

TEST(PlatformTest, EqualityAndDescription) {
  Platform arm64("arm64", "linux");
  Platform arm64v8("aarch64", "linux", std::nullopt, std::nullopt, "v8");
  EXPECT_TRUE(arm64 == arm64v8);
  EXPECT_EQ(PlatformHash{}(arm64), PlatformHash{}(arm64v8));
  EXPECT_FALSE(Platform("arm", "linux") == Platform("arm", "linux", {}, {}, "v7"));
  EXPECT_TRUE(Platform("x86_64", "linux") == Platform("amd64", "linux"));
  EXPECT_FALSE(Platform("amd64", "linux") == Platform("amd64", "windows"));
  EXPECT_EQ(arm64v8.description(), "linux/arm64");
  EXPECT_EQ(Platform("armhf", "linux", {}, {}, "v7").description(), "linux/arm/v7");
  EXPECT_EQ(Platform("x86_64", "linux").description(), "linux/amd64");
  EXPECT_EQ(Platform::current().os(), "linux");
  EXPECT_EQ(Platform::fromString("linux/arm64/v8"), arm64);
  EXPECT_THROW(Platform::fromString("linux"), std::exception);

  auto all = createPlatformMatcher(std::nullopt);
  auto onlyArm = createPlatformMatcher(arm64);
  Descriptor none, amd, arm;
  amd.platform = Platform("amd64", "linux");
  arm.platform = arm64v8;
  EXPECT_EQ(filterPlatforms(all, {none, amd, arm}).size(), 3u);
  auto kept = filterPlatforms(onlyArm, {none, amd, arm});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0].platform);
  EXPECT_TRUE(kept[1].platform);
}

TEST(DescriptorTest, DecodingRefusesBadDigestsAndSizes) {
  const std::pair<std::string, std::string> cases[] = {
      {descriptorJSON("sha512:" + std::string(128, 'a'), "1"), "invalid content digest"},
      {descriptorJSON("sha256:ABC", "1"), "invalid content digest"},
      {descriptorJSON(kDigest, "-5"), "content size cannot be negative, got -5"},
      {descriptorJSON(kDigest, "\"5\""), "expected an integer"},
      {descriptorJSON(kDigest, "18446744073709551615"), "does not fit"},
      {R"({"digest":")" + kDigest + R"(","size":1})", "mediaType"},
      {"[1,2]", "expected an object"},
      {"{", "not valid JSON"},
      {R"({"mediaType":"x","digest":")" + kDigest + R"(","size":1,"platform":{"os":"linux"}})",
       "missing architecture"},
  };
  for (const auto& [json, fragment] : cases) {
    SCOPED_TRACE(json);
    try {
      decodeJSON<Descriptor>(json);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
}

TEST(DescriptorTest, RoundTripsWithRecordKeys) {
  Descriptor d;
  d.mediaType = std::string(MediaTypes::imageManifest);
  d.digest = kDigest;
  d.size = 42;
  d.annotations = Annotations{{"k", "v"}};
  d.platform = Platform("aarch64", "linux", "10", std::vector<std::string>{"f"}, "v8");
  auto text = encodeJSON(d);
  EXPECT_EQ(text, R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                      kDigest +
                      R"(","size":42,"annotations":{"k":"v"},"platform":{"os":"linux",)"
                      R"("architecture":"arm64","variant":"v8"}})");
  auto back = decodeJSON<Descriptor>(text);
  EXPECT_EQ(back, d);
  EXPECT_FALSE(back.platform->osVersion);  // never encoded
}

TEST(DocumentTest, IndexManifestAndConfig) {
  auto index = decodeJSON<Index>(R"({"schemaVersion":2,"manifests":[]})");
  EXPECT_EQ(index.mediaType, "");
  auto manifest =
      decodeJSON<Manifest>(R"({"schemaVersion":2,"config":)" + descriptorJSON(kDigest, "3") +
                           R"(,"layers":[)" + descriptorJSON(kDigest, "4") + "]}");
  EXPECT_EQ(manifest.layers.at(0).size, 4);
  EXPECT_FALSE(manifest.mediaType);
  EXPECT_THROW(
      decodeJSON<Manifest>(R"({"schemaVersion":2,"config":)" + descriptorJSON(kDigest, "3") +
                           R"(,"layers":[)" + descriptorJSON(kDigest, "-1") + "]}"),
      DecodingError);
  auto config = decodeJSON<Image>(
      R"({"architecture":"amd64","os":"linux","osVersion":"1","config":{"Env":["A=1"],)"
      R"("Cmd":["sh"],"WorkingDir":"/w","User":"1:1"},"rootfs":{"type":"layers","diff_ids":[]},)"
      R"("history":[{"created_by":"x","empty_layer":true}]})");
  EXPECT_EQ(config.config->workingDir, "/w");
  EXPECT_EQ(config.osVersion, "1");
  EXPECT_TRUE(config.history->at(0).emptyLayer.value());
  auto encoded = encodeJSON(config, true);
  EXPECT_NE(encoded.find(R"("WorkingDir":"/w")"), std::string::npos);
  EXPECT_NE(encoded.find(R"("diff_ids":[])"), std::string::npos);
  EXPECT_NE(encoded.find(R"("created_by":"x")"), std::string::npos);
}

}  // namespace
}  // namespace boxhaven::oci
