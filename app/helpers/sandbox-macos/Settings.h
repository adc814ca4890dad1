// Limits of the helper's downloads, with defaults for real use and environment overrides.
#pragma once

#include "BoxhavenOCI/RegistryClient.h"
#include "app/helpers/sandbox-macos/KernelDownload.h"

namespace corvex {

/// What downloads may cost. Each value can be replaced by an environment variable holding a
/// whole decimal number (a value that is not one, or is 0, keeps the default):
///   CORVEX_KERNEL_STALL_SECONDS       kernel download without data (default 60)
///   CORVEX_KERNEL_TIME_LIMIT_SECONDS  whole kernel download (default 3600)
///   CORVEX_KERNEL_MAX_BYTES           kernel size (default 1 GiB)
///   CORVEX_REGISTRY_STALL_SECONDS     registry transfer without data (default 60)
///   CORVEX_DESCRIPTOR_MAX_BYTES       size a descriptor may declare (default 64 GiB)
///   CORVEX_STORE_RESERVE_BYTES        free space a download must leave (default 1 GiB)
struct Settings {
  KernelDownloadLimits kernel;
  boxhaven::oci::TransferLimits transfers;

  /// The defaults with the environment's overrides applied.
  static Settings fromEnvironment();
};

}  // namespace corvex
