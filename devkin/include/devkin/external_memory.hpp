// Imported external memory mapped as device buffers, stream capture into graphs, and the profiler
// switch. Host-side facilities: no path of the library calls them.
//
// Every operation binds the context before it calls the driver unless its comment says otherwise, and
// returns the driver's failure as a DriverError. Releases store their failures in the context's
// deferred error (error_state).
#pragma once

#include <cuda.h>

#include <cstdint>
#include <optional>

#include "devkin/core.hpp"
#include "devkin/driver_error.hpp"
#include "devkin/shared.hpp"

namespace devkin::driver {

// Memory imported into a context from an opaque file descriptor. Move-only; a moved-from value
// releases nothing. Its release destroys the driver's import and never closes the descriptor, which
// belongs to the driver after a successful import.
class ExternalMemory {
 public:
  Shared<CudaContext> ctx;
  CUexternalMemory external_memory = nullptr;
  // Bytes, as the host declared them.
  std::uint64_t size = 0;
  int fd = -1;

  ExternalMemory(Shared<CudaContext> ctx, CUexternalMemory external_memory, std::uint64_t size, int fd) noexcept
      : ctx(std::move(ctx)), external_memory(external_memory), size(size), fd(fd) {}
  ExternalMemory(ExternalMemory&& other) noexcept;
  ExternalMemory& operator=(ExternalMemory&& other) noexcept;
  ~ExternalMemory();

 private:
  void release() noexcept;
};

// Imports `size` bytes from `fd` (handle type opaque file descriptor). The descriptor is consumed
// either way: a failed binding or a failed import closes it.
DriverResult<ExternalMemory> import_external_memory(const CudaContext& ctx, int fd, std::uint64_t size);

// A device buffer over a byte range of an ExternalMemory, which it owns. It belongs to the context's
// default stream and carries one access event, on which its release makes the stream wait.
class MappedBuffer {
 public:
  ExternalMemory memory;
  std::optional<CudaEvent> event;
  Shared<CudaStream> stream;
  CUdeviceptr device_ptr = 0;
  // Bytes mapped.
  std::uint64_t len = 0;

  MappedBuffer(ExternalMemory memory, CudaEvent event, Shared<CudaStream> stream, CUdeviceptr device_ptr,
               std::uint64_t len) noexcept
      : memory(std::move(memory)),
        event(std::move(event)),
        stream(std::move(stream)),
        device_ptr(device_ptr),
        len(len) {}
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&&) = delete;
  ~MappedBuffer();
};

// Maps bytes [start, end) of the memory; an end below the start maps 0 bytes. A start or an end
// beyond the memory's size is a fault. The mapping call itself does not bind the context. On failure
// the memory is released (destroying the import) and the failure returned.
DriverResult<MappedBuffer> map_range(ExternalMemory memory, std::uint64_t start, std::uint64_t end);
// The whole memory.
DriverResult<MappedBuffer> map_all(ExternalMemory memory);

// A graph captured from a stream, with its executable form; launches go to that stream. Move-only.
// Its release, which does not bind, destroys the executable graph, then the graph.
class CudaGraph {
 public:
  Shared<CudaStream> stream;
  CUgraph cu_graph = nullptr;
  CUgraphExec cu_graph_exec = nullptr;

  CudaGraph(Shared<CudaStream> stream, CUgraph graph, CUgraphExec graph_exec) noexcept
      : stream(std::move(stream)), cu_graph(graph), cu_graph_exec(graph_exec) {}
  CudaGraph(CudaGraph&& other) noexcept;
  CudaGraph& operator=(CudaGraph&&) = delete;
  ~CudaGraph();

  DriverResult<void> launch() const;
};

DriverResult<void> begin_capture(const CudaStream& stream, CUstreamCaptureMode mode);
// Ends the capture and instantiates the captured graph with `flags`; absent when the driver captured
// no graph.
DriverResult<std::optional<CudaGraph>> end_capture(const CudaStream& stream, unsigned long long flags);
DriverResult<CUstreamCaptureStatus> capture_status(const CudaStream& stream);

// Switch the driver's profiler on and off. They do not bind.
DriverResult<void> profiler_start();
DriverResult<void> profiler_stop();

// Stops the profiler when released, ignoring the driver's answer.
class Profiler {
 public:
  Profiler() noexcept = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler();
};

}  // namespace devkin::driver
