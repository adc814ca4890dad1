#include "BoxhavenOCI/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::oci {
namespace {

constexpr std::string_view kPrefix = "sha256:";

BoxhavenError invalid(std::string message) {
  return BoxhavenError(BoxhavenError::Code::invalidArgument, std::move(message));
}

void validateEncoding(std::string_view encoding, std::string_view input) {
  if (encoding.size() != 64) {
    throw invalid("digest " + std::string(input) + " must encode 64 hex characters, got " +
                  std::to_string(encoding.size()));
  }
  for (char c : encoding) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      throw invalid("digest " + std::string(input) + " must only contain lowercase hex characters");
    }
  }
}

}  // namespace

std::string SHA256Digest::encoded() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string SHA256Digest::digestString() const { return std::string(kPrefix) + encoded(); }

struct SHA256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

SHA256Hasher::SHA256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) throw std::bad_alloc();
  reset();
}

SHA256Hasher::~SHA256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void SHA256Hasher::reset() {
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw BoxhavenError(BoxhavenError::Code::internalError, "sha256 initialisation failed");
  }
}

void SHA256Hasher::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) {
    throw BoxhavenError(BoxhavenError::Code::internalError, "sha256 update failed");
  }
}

SHA256Digest SHA256Hasher::finalize() {
  SHA256Digest out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.bytes.data(), &length) != 1 || length != 32) {
    throw BoxhavenError(BoxhavenError::Code::internalError, "sha256 finalisation failed");
  }
  reset();
  return out;
}

SHA256Digest SHA256Hasher::hash(std::string_view data) {
  SHA256Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

ParsedDigest ParsedDigest::parse(std::string_view text) {
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    throw invalid("digest " + std::string(text) + " is not prefixed with sha256:");
  }
  auto encoding = text.substr(kPrefix.size());
  validateEncoding(encoding, text);
  return ParsedDigest{std::string(encoding)};
}

ParsedDigest ParsedDigest::parsePathComponent(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse(text);
  validateEncoding(text, text);
  return ParsedDigest{std::string(text)};
}

bool ParsedDigest::isValid(std::string_view text) noexcept {
  try {
    parsePathComponent(text);
    return true;
  } catch (...) {
    return false;
  }
}

std::filesystem::path ParsedDigest::path(const std::filesystem::path& folder) const {
  std::error_code ec;
  auto base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) base = folder.lexically_normal();
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) {
    base = base.parent_path();
  }
  auto result = (base / encoded).lexically_normal();
  auto parent = result.parent_path();
  if (encoded.empty() || parent != base || result.filename() != encoded) {
    throw invalid("digest sha256:" + encoded + " resolves outside of " + base.string());
  }
  return result;
}

std::string validatedDigestEncoding(std::string_view text) {
  return ParsedDigest::parsePathComponent(text).encoded;
}

std::string trimmingDigestPrefix(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  auto first = text.substr(0, colon);
  auto rest = text.substr(colon + 1);
  if (first.empty() || rest.empty() || rest.find(':') != std::string_view::npos) {
    return std::string(text);
  }
  return std::string(rest);
}

}  // namespace boxhaven::oci
