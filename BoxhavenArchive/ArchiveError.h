// Failures of reading (and writing) archives through libarchive.
#pragma once

#include <exception>
#include <string>

namespace boxhaven::archive {

enum class Format : int;
enum class Filter : int;

/// Thrown by ArchiveReader. The printed form is the case's message, followed by ": " and
/// libarchive's own error text where there is one.
class ArchiveError : public std::exception {
 public:
  enum class Kind {
    unableToSetFormat,
    unableToAddFilter,
    unableToOpenArchive,
    unableToCreateArchive,
    failedToDetectFormat,
    failedToDetectFilter,
    failedToExtractArchive,
  };

  static ArchiveError unableToSetFormat(int code, Format format, std::string detail = {});
  static ArchiveError unableToAddFilter(int code, Filter filter, std::string detail = {});
  static ArchiveError unableToOpenArchive(int code, std::string detail = {});
  static ArchiveError unableToCreateArchive();
  static ArchiveError failedToDetectFormat(std::string detail = {});
  static ArchiveError failedToDetectFilter(std::string detail = {});
  static ArchiveError failedToExtractArchive(std::string text);

  Kind kind() const noexcept { return kind_; }
  /// libarchive's status code for the cases that carry one, else 0.
  int code() const noexcept { return code_; }
  /// The case's message without libarchive's text.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ArchiveError(Kind kind, int code, std::string message, const std::string& detail);
  Kind kind_;
  int code_;
  std::string message_;
  std::string text_;
};

}  // namespace boxhaven::archive
