// Names of cuBLAS statuses (cublasStatus_t), shared by the cuBLAS and cuBLASLt error types.
#pragma once

#include <cstdint>

namespace devkin {

// The enumerator's published name, or null for a code outside the enumeration.
const char* cublas_status_name(std::uint32_t status) noexcept;

}  // namespace devkin
