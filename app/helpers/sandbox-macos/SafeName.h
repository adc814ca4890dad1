// The cache folder name of an image reference.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

/// `reference` with every user-perceived character (extended grapheme cluster) that is an ASCII
/// letter, an ASCII digit, ".", "-" or "_" kept and every other one (a CR LF pair, a letter with a
/// combining mark, any non-ASCII character) replaced by one "_". A result of "." or ".." has its
/// dots replaced too, so the name never leaves the folder it is used in.
std::string safeName(std::string_view reference);

}  // namespace corvex
