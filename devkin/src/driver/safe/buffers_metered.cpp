// The buffer operations: alloc under the device-memory budget, the release of a buffer, and the fills,
// uploads, read-backs and copies built on them. Metered code, instantiated here once per element type.
#include <algorithm>
#include <limits>
#include <utility>

#include "devkin/core.hpp"
#include "devkin/counters.hpp"
#include "devkin/sys.hpp"
#include "faults.hpp"
#include "kav/metering.h"

namespace devkin::driver {

namespace {

// Waits of the access rules. They never fail the operation: a failure goes to the deferred error of the
// working stream's context. Multi-stream mode is read from the context of the buffer's own stream.
template <class T>
void read_access_wait(const CudaStream& s, const CudaSlice<T>& b) {
  if (b.write_event && b.stream->ctx->is_in_multi_stream_mode()) {
    if (auto r = s.wait(*b.write_event); !r) s.ctx->store_error(r.error());
  }
}

template <class T>
void write_access_wait(const CudaStream& s, const CudaSlice<T>& b) {
  if (!b.stream->ctx->is_in_multi_stream_mode()) return;
  for (const auto* e : {event_of(b.read_event), event_of(b.write_event)}) {
    if (e == nullptr) continue;
    if (auto r = s.wait(*e); !r) s.ctx->store_error(r.error());
  }
}

// The byte count of `len` elements of width w, or nothing when it does not fit in 64 bits.
template <class T>
std::optional<std::uint64_t> byte_count(std::uint64_t len) noexcept {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(len, sizeof(T), &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

template <class T>
DriverResult<CudaSlice<T>> CudaStream::alloc(std::uint64_t len) const {
  const CudaContext& c = *ctx;
  const std::optional<std::uint64_t> bytes = byte_count<T>(len);

  // The budget, before any driver call. A byte count or a sum beyond 64 bits certainly exceeds it;
  // letting it wrap would slip an impossible request past the limit.
  if (c.memory_tracking.load(std::memory_order_acquire)) {
    if (const std::uint64_t limit = c.memory_limit.load(std::memory_order_acquire); limit != 0) {
      auto usage = c.device_memory_usage.read();
      if (!usage) detail::fault_alloc_budget_lock(usage.error());
      std::uint64_t sum = 0;
      const bool over = !bytes || __builtin_add_overflow(**usage, *bytes, &sum) || sum > limit;
      usage->unlock();
      if (over) __metering_exit(82);
    }
  }

  if (auto bound = c.bind_to_thread(); !bound) return failure(bound.error());
  // Without a budget an unrepresentable size still cannot be allocated; handing a wrapped count to the
  // driver would make a buffer shorter than len.
  if (!bytes) return failure(DriverError(CUDA_ERROR_OUT_OF_MEMORY));

  auto address = c.has_async_alloc ? result::malloc_async(cu_stream, *bytes) : result::malloc_sync(*bytes);
  if (!address) return failure(address.error());

  if (c.memory_tracking.load(std::memory_order_acquire)) {
    auto usage = c.device_memory_usage.write();
    // The buffer record does not exist yet, so nothing is released while this fault unwinds.
    if (!usage) detail::fault_alloc_accounting_lock(usage.error());
    **usage += *bytes;
    usage->unlock();
    RTSigFuel::add_device_memory_used(*bytes);
  }

  CudaSlice<T> slice;
  slice.stream = share();
  slice.cu_device_ptr = *address;
  slice.len = len;

  if (c.is_event_tracking()) {
    // A failed event gives the memory back and uncounts it (the slice's release), rather than leaking
    // memory that no buffer owns.
    auto read_event = c.new_event();
    if (!read_event) return failure(read_event.error());
    slice.read_event.emplace(std::move(*read_event));
    auto write_event = c.new_event();
    if (!write_event) {
      slice.read_event.reset();
      return failure(write_event.error());
    }
    slice.write_event.emplace(std::move(*write_event));
  }
  return slice;
}

template <class T>
CudaSlice<T>::~CudaSlice() noexcept(false) {
  if (!stream) return;  // moved from
  const CudaStream& s = *stream;
  const CudaContext& c = *s.ctx;
  // Queued work on this buffer finishes before the memory goes, whatever the stream mode.
  for (const auto* e : {event_of(read_event), event_of(write_event)}) {
    if (e == nullptr) continue;
    if (auto r = s.wait(*e); !r) c.store_error(r.error());
  }
  // Stream-ordered in every case, also for memory from the plain allocator; no binding of its own.
  if (auto r = result::free_async(cu_device_ptr, s.cu_stream); !r) c.store_error(r.error());

  if (c.memory_tracking.load(std::memory_order_acquire)) {
    std::uint64_t counted = 0;
    {
      auto usage = c.device_memory_usage.read();
      if (!usage) detail::fault_release_read_lock(usage.error());
      counted = **usage;
    }
    if (counted != 0) {
      auto usage = c.device_memory_usage.write();
      if (!usage) detail::fault_release_write_lock(usage.error());
      // A buffer made before tracking was switched on was never counted; subtracting no more than the
      // count keeps the counters from wrapping below zero.
      const std::uint64_t bytes = std::min<std::uint64_t>(num_bytes(), **usage);
      **usage -= bytes;
      usage->unlock();
      RTSigFuel::remove_device_memory_used(bytes);
    }
  }
  read_event.reset();
  write_event.reset();
  stream.reset();
}

template <class T>
CudaSlice<T> CudaSlice<T>::clone() const {
  auto copy = stream->clone_dtod(*this);
  if (!copy) detail::fault_buffer_copy(copy.error());
  return std::move(*copy);
}

template <class T>
DriverResult<CudaSlice<T>> CudaStream::alloc_zeros(std::uint64_t len) const {
  auto buffer = alloc<T>(len);
  if (!buffer) return buffer;
  write_access_wait(*this, *buffer);
  DriverResult<void> filled;
  {
    const SyncOnDrop record = SyncOnDrop::record(event_of(buffer->write_event), *this);
    filled = result::memset_d8_async(buffer->cu_device_ptr, 0, buffer->num_bytes(), cu_stream);
  }
  if (!filled) return failure(filled.error());
  return buffer;
}

template <class T>
DriverResult<CudaSlice<T>> CudaStream::memcpy_stod(std::span<const T> src) const {
  auto buffer = alloc<T>(src.size());
  if (!buffer) return buffer;
  if (buffer->len < src.size()) detail::fault_upload_length();
  write_access_wait(*this, *buffer);
  DriverResult<void> copied;
  {
    const SyncOnDrop record = SyncOnDrop::record(event_of(buffer->write_event), *this);
    // From pageable memory the driver has taken the data when the call returns, so the caller may
    // reuse its array at once.
    copied = check(sys::culib().cuMemcpyHtoDAsync_v2(buffer->cu_device_ptr, src.data(), src.size_bytes(), cu_stream));
  }
  if (!copied) return failure(copied.error());
  return buffer;
}

template <class T>
DriverResult<std::vector<T>> CudaStream::memcpy_dtov(const CudaSlice<T>& src) const {
  const std::optional<std::uint64_t> bytes = byte_count<T>(src.len);
  if (!bytes || *bytes > (std::uint64_t{1} << 63) - sizeof(T)) detail::fault_capacity_overflow();
  // One request of the final size (none for an empty buffer); the contents are overwritten below.
  std::vector<T> host(src.len);
  read_access_wait(*this, src);
  DriverResult<void> copied;
  {
    const SyncOnDrop record = SyncOnDrop::record(event_of(src.read_event), *this);
    // Into pageable memory the driver returns only once the copy is complete, so the array is filled
    // when this returns, without a synchronisation of the stream.
    copied = check(sys::culib().cuMemcpyDtoHAsync_v2(host.data(), src.cu_device_ptr, *bytes, cu_stream));
  }
  if (!copied) return failure(copied.error());
  return host;
}

template <class T>
DriverResult<CudaSlice<T>> CudaStream::clone_dtod(const CudaSlice<T>& src) const {
  auto dst = alloc<T>(src.len);
  if (!dst) return dst;
  if (dst->len < src.len) detail::fault_clone_length();
  read_access_wait(*this, src);
  write_access_wait(*this, *dst);
  DriverResult<void> copied;
  {
    // Released in reverse: the destination's write event is recorded first, then the source's read.
    const SyncOnDrop record_src = SyncOnDrop::record(event_of(src.read_event), *this);
    const SyncOnDrop record_dst = SyncOnDrop::record(event_of(dst->write_event), *this);
    copied = result::memcpy_dtod_async(dst->cu_device_ptr, src.cu_device_ptr, src.num_bytes(), cu_stream);
  }
  if (!copied) return failure(copied.error());
  return dst;
}

#define DEVKIN_INSTANTIATE(T)                                                                  \
  template class CudaSlice<T>;                                                                 \
  template DriverResult<CudaSlice<T>> CudaStream::alloc<T>(std::uint64_t) const;               \
  template DriverResult<CudaSlice<T>> CudaStream::alloc_zeros<T>(std::uint64_t) const;         \
  template DriverResult<CudaSlice<T>> CudaStream::memcpy_stod<T>(std::span<const T>) const;    \
  template DriverResult<std::vector<T>> CudaStream::memcpy_dtov<T>(const CudaSlice<T>&) const; \
  template DriverResult<CudaSlice<T>> CudaStream::clone_dtod<T>(const CudaSlice<T>&) const;
DEVKIN_FOR_EACH_ELEMENT_TYPE(DEVKIN_INSTANTIATE)
#undef DEVKIN_INSTANTIATE

}  // namespace devkin::driver
