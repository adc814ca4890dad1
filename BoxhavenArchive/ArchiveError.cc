#include "BoxhavenArchive/ArchiveError.h"

#include "BoxhavenArchive/ArchiveReader.h"

namespace boxhaven::archive {

ArchiveError::ArchiveError(Kind kind, int code, std::string message, const std::string& detail)
    : kind_(kind), code_(code), message_(std::move(message)), text_(message_) {
  if (!detail.empty()) text_ += ": " + detail;
}

ArchiveError ArchiveError::unableToSetFormat(int code, Format, std::string detail) {
  return {Kind::unableToSetFormat, code, "unable to set the archive format", detail};
}

ArchiveError ArchiveError::unableToAddFilter(int code, Filter, std::string detail) {
  return {Kind::unableToAddFilter, code, "unable to set the archive filter", detail};
}

ArchiveError ArchiveError::unableToOpenArchive(int code, std::string detail) {
  return {Kind::unableToOpenArchive, code,
          "unable to open the archive, code " + std::to_string(code), detail};
}

ArchiveError ArchiveError::unableToCreateArchive() {
  return {Kind::unableToCreateArchive, 0, "unable to create an archive.", {}};
}

ArchiveError ArchiveError::failedToDetectFormat(std::string detail) {
  return {Kind::failedToDetectFormat, 0, "failed to detect format from archive.", detail};
}

ArchiveError ArchiveError::failedToDetectFilter(std::string detail) {
  return {Kind::failedToDetectFilter, 0, "failed to detect filter from archive.", detail};
}

ArchiveError ArchiveError::failedToExtractArchive(std::string text) {
  return {Kind::failedToExtractArchive, 0, "failed to extract archive: " + text, {}};
}

}  // namespace boxhaven::archive
