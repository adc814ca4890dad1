// Copy-on-write copies of root disks.
#pragma once

#include <filesystem>

namespace corvex {

/// How `cloneFile` made its copy.
enum class CloneMethod { reflink, copyRange, plainCopy };

/// Makes `to` (which must not exist) a copy of the regular file `from`: a copy-on-write clone
/// where the file system has them, else an in-kernel copy of the data regions only, else a plain
/// read/write copy of the data regions; holes stay holes in both copies. Throws
/// std::system_error naming the failing call; a partly written `to` is removed.
CloneMethod cloneFile(const std::filesystem::path& from, const std::filesystem::path& to);

/// The same, but starting the fallback chain at `first` (for tests of each branch).
CloneMethod cloneFile(const std::filesystem::path& from, const std::filesystem::path& to, CloneMethod first);

}  // namespace corvex
