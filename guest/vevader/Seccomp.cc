#include "guest/vevader/Seccomp.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "guest/vevader/Errors.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader {

namespace {

// Refused with EPERM: no container needs them, and each reaches state shared with the machine.
constexpr const char* kRefused[] = {
    "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module", "bpf",
    "perf_event_open", "keyctl", "add_key", "request_key", "open_by_handle_at", "acct", "swapon",
    "swapoff", "reboot", "settimeofday", "clock_settime", "clock_adjtime", "stime", "iopl",
    "ioperm", "quotactl", "quotactl_fd", "lookup_dcookie", "userfaultfd", "syslog", "uselib",
    "vm86", "vm86old", "_sysctl", "nfsservctl", "fsopen", "fsconfig", "fsmount", "fspick",
    "open_tree", "move_mount", "mount_setattr", "pivot_root",
};

void require(int rc, const char* what) {
  if (rc < 0) throwSystemError(-rc, "seccomp", what);
}

}  // namespace

const SeccompFilter& SeccompFilter::defaultFilter() {
  static const SeccompFilter filter;
  return filter;
}

SeccompFilter::SeccompFilter() {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!ctx) throwSystemError(ENOMEM, "seccomp_init", "allow");
#if defined(__x86_64__)
  // 32-bit programs get the same rules instead of being killed for their architecture.
  for (std::uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
    const int rc = seccomp_arch_add(ctx.get(), arch);
    if (rc < 0 && rc != -EEXIST) require(rc, "arch_add");
  }
#endif
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (const char* name : kRefused) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    require(seccomp_rule_add(ctx.get(), refuse, nr, 0), name);
  }
  // No nested user namespaces: the container's own is the last one.
  require(seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(unshare), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)),
          "unshare");
  require(seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(clone), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)),
          "clone");
  // clone3 passes its flags in memory a filter cannot read; ENOSYS makes the C library fall back
  // to clone, whose flags are checked above.
  require(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), "clone3");

  UniqueFd memory(::memfd_create("seccomp", MFD_CLOEXEC));
  if (!memory) throwSystemError("memfd_create", "seccomp");
  require(seccomp_export_bpf(ctx.get(), memory.get()), "export");
  struct stat st;
  if (::fstat(memory.get(), &st) != 0) throwSystemError("fstat", "seccomp");
  instructions_.resize(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
  const auto bytes = instructions_.size() * sizeof(sock_filter);
  if (::pread(memory.get(), instructions_.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
    throwSystemError("pread", "seccomp");
  }
  program_.len = static_cast<unsigned short>(instructions_.size());
  program_.filter = instructions_.data();
}

}  // namespace boxhaven::vevader
