// The front end's error: a single text that is printed unchanged.
#pragma once

#include <exception>
#include <string>

namespace corvex {

/// Thrown for problems with a request or with the helper's own file handling. Its printed form
/// (`what()`, `description()`) is exactly the text it was made from.
class HelperError : public std::exception {
 public:
  explicit HelperError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

}  // namespace corvex
