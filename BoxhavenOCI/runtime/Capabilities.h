// The Linux capability names of runtime specs, numbered as the kernel numbers them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace boxhaven::oci {

/// How many capabilities there are (CAP_CHOWN = 0 … CAP_CHECKPOINT_RESTORE = 40).
inline constexpr std::size_t kCapabilityCount = 41;

/// The name of capability `number` with its "CAP_" prefix; `number` must be below the count.
std::string_view capabilityName(std::size_t number) noexcept;
/// The number of the capability named `name` ("CAP_NET_RAW"); none for an unknown name.
std::optional<std::size_t> capabilityNumber(std::string_view name) noexcept;

}  // namespace boxhaven::oci
