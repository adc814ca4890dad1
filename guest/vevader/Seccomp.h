// The default seccomp filter of container processes: everything is allowed except the kernel
// interfaces a container never needs and that would reach past it (module loading, kexec, bpf,
// perf events, keyrings, nested user namespaces, new mount API, clock and swap changes, ...).
#pragma once

#include <linux/filter.h>

#include <vector>

namespace boxhaven::vevader {

class SeccompFilter {
 public:
  /// The filter, built once with libseccomp and kept as BPF. Throws std::system_error when
  /// libseccomp cannot build it.
  static const SeccompFilter& defaultFilter();
  /// The program to load; valid as long as the filter.
  const sock_fprog* program() const noexcept { return &program_; }

 private:
  SeccompFilter();
  std::vector<sock_filter> instructions_;
  sock_fprog program_{};
};

}  // namespace boxhaven::vevader
