// The machine backend that runs each machine as a process tree in namespaces of its own.
#pragma once

namespace boxhaven {

/// The local machine backend. For now it offers the host check that tells whether machines can
/// run here at all.
class LocalMachineBackend {
 public:
  /// Whether this host offers what the backend needs: root or CAP_SYS_ADMIN, /dev/loop-control
  /// that can be opened for reading and writing, and a child process that can unshare mount, PID
  /// and network namespaces. Checked once per process (a short-lived child is forked for the
  /// namespace test); never throws.
  static bool isSupported() noexcept;
};

}  // namespace boxhaven
