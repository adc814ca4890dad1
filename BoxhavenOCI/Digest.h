// SHA-256 content digests: validation, hashing and safe blob paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace boxhaven::oci {

/// A finished SHA-256 value.
struct SHA256Digest {
  std::array<std::uint8_t, 32> bytes{};

  /// Lower-case hex of the 32 bytes.
  std::string encoded() const;
  /// "sha256:" + encoded().
  std::string digestString() const;
  friend bool operator==(const SHA256Digest&, const SHA256Digest&) = default;
};

/// Incremental SHA-256 (OpenSSL EVP). Not copyable; reset() starts over.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  /// Returns the digest of everything fed since construction or the last reset.
  SHA256Digest finalize();
  void reset();

  static SHA256Digest hash(std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A validated sha256 digest: `encoded` is 64 lower-case hex characters.
struct ParsedDigest {
  static constexpr std::string_view algorithm = "sha256";
  std::string encoded;

  /// The text must be "sha256:" + 64 lower-case hex characters. Throws BoxhavenError
  /// invalidArgument with the message naming the input.
  static ParsedDigest parse(std::string_view text);
  /// Like parse() for texts with ":", else validates a bare 64-character encoding.
  static ParsedDigest parsePathComponent(std::string_view text);
  /// Whether parsePathComponent() succeeds.
  static bool isValid(std::string_view text) noexcept;
  static ParsedDigest fromDigest(const SHA256Digest& digest) { return {digest.encoded()}; }

  /// "sha256:" + encoded.
  std::string toString() const { return "sha256:" + encoded; }
  /// folder/encoded with the folder resolved through symlinks; throws invalidArgument when the
  /// result would leave the folder.
  std::filesystem::path path(const std::filesystem::path& folder) const;
};

/// The 64-character encoding of a digest given with or without "sha256:"; throws like
/// ParsedDigest::parsePathComponent.
std::string validatedDigestEncoding(std::string_view text);

/// The part after ":" when the text splits at ":" into exactly two non-empty pieces, else the text.
std::string trimmingDigestPrefix(std::string_view text);

}  // namespace boxhaven::oci
