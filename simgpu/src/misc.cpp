// Stream capture and graphs, external memory and the profiler.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"

#undef cuStreamBeginCapture
#undef cuGraphInstantiate

using namespace simgpu;

// ---- stream capture ------------------------------------------------------------------------------
// Kernel launches, fills, device-to-device copies and host functions queued on a capturing stream
// become graph nodes, replayed in capture order on the stream a graph is launched on. Work that a
// graph cannot hold here (host copies, allocation, event records and waits, synchronisation)
// fails with CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED and invalidates the capture.

SIMGPU_API CUresult cuStreamBeginCapture_v2(CUstream hStream, CUstreamCaptureMode mode) {
  Call c("cuStreamBeginCapture_v2", "stream=%p, mode=%d", SIMGPU_HANDLE(hStream), static_cast<int>(mode));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  // Capture needs a stream of its own; the null stream is refused.
  if (s->is_null) return c.done(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  if (mode < CU_STREAM_CAPTURE_MODE_GLOBAL || mode > CU_STREAM_CAPTURE_MODE_RELAXED)
    return c.done(CUDA_ERROR_INVALID_VALUE);
  // Captures do not nest. Failing here leaves the running capture and its graph untouched.
  if (s->capturing) return c.done(CUDA_ERROR_ILLEGAL_STATE);
  auto g = std::make_shared<Graph>();
  g->ctx = s->ctx;
  // A plain pointer without ownership; the stream uses it to append nodes while the table entry
  // below keeps the graph alive.
  s->capture_graph = g.get();
  state().graphs.emplace(g.get(), g);  // owned by the table; handed out by end of capture
  s->capturing = true;
  // cuStreamEndCapture does not clear this flag, so without the reset a new capture would inherit
  // the failure of an earlier one.
  s->capture_invalidated = false;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamEndCapture(CUstream hStream, CUgraph* phGraph) {
  Call c("cuStreamEndCapture", "stream=%p", SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  // Tested before the stream's state changes, so after this error the capture is still running and
  // can be ended with a proper pointer.
  if (!phGraph) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!s->capturing) return c.done(CUDA_ERROR_ILLEGAL_STATE);
  Graph* g = s->capture_graph;
  // The stream leaves capture mode before the invalidation test, so it accepts normal work again
  // even when the capture failed.
  s->capturing = false;
  s->capture_graph = nullptr;
  if (s->capture_invalidated) {
    // Drops the table's reference to the incomplete graph; its handle is not given out.
    state().graphs.erase(g);
    *phGraph = nullptr;
    return c.done(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED);
  }
  *phGraph = reinterpret_cast<CUgraph>(g);
  c.out("graph=%p", static_cast<void*>(g));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  Call c("cuStreamIsCapturing", "stream=%p", SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  // The capturing flag is tested first, so an invalidation left over from a finished capture reads
  // as NONE.
  if (!captureStatus) return c.done(CUDA_ERROR_INVALID_VALUE);
  *captureStatus = !s->capturing            ? CU_STREAM_CAPTURE_STATUS_NONE
                   : s->capture_invalidated ? CU_STREAM_CAPTURE_STATUS_INVALIDATED
                                            : CU_STREAM_CAPTURE_STATUS_ACTIVE;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuGraphCreate(CUgraph* phGraph, unsigned int flags) {
  Call c("cuGraphCreate", "flags=%u", flags);
  SIMGPU_ENTER_CTX(c, ctx);
  if (!phGraph || flags != 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  auto g = std::make_shared<Graph>();
  g->ctx = ctx;
  *phGraph = reinterpret_cast<CUgraph>(g.get());
  // The handle above is read before the move empties g. From here the table's reference keeps the
  // graph alive until cuGraphDestroy, or longer if an executable shares it.
  state().graphs.emplace(g.get(), std::move(g));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuGraphInstantiateWithFlags(CUgraphExec* phGraphExec, CUgraph hGraph, unsigned long long flags) {
  Call c("cuGraphInstantiateWithFlags", "graph=%p, flags=%llu", SIMGPU_HANDLE(hGraph), flags);
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.graphs, hGraph);
  if (!phGraphExec) return c.done(CUDA_ERROR_INVALID_VALUE);
  auto e = std::make_unique<GraphExec>();
  // The reference is shared, so cuGraphDestroy can remove the graph from its table while this
  // executable still launches it.
  e->graph = it->second;  // the executable keeps its own copy alive, as an instantiation does
  // Taken before the move, which leaves e empty; this address is both the table key and the
  // caller's handle.
  GraphExec* raw = e.get();
  st.graph_execs.emplace(raw, std::move(e));
  *phGraphExec = reinterpret_cast<CUgraphExec>(raw);
  c.out("exec=%p", static_cast<void*>(raw));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
  Call c("cuGraphLaunch", "exec=%p, stream=%p", SIMGPU_HANDLE(hGraphExec), SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.graph_execs, hGraphExec);
  SIMGPU_STREAM(c, s, hStream);
  // A launch cannot become a node of another graph. The capture's invalidated flag is not touched
  // here.
  if (s->capturing) return c.done(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  std::shared_ptr<Graph> g = it->second->graph;
  // The graph is queued as one task, so its nodes run back to back in capture order. Holding a
  // shared_ptr by value lets the executable and the graph be destroyed before the task runs.
  enqueue_on(s, [g] {
    for (auto& node : g->nodes) node();
  });
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuGraphExecDestroy(CUgraphExec hGraphExec) {
  Call c("cuGraphExecDestroy", "exec=%p", SIMGPU_HANDLE(hGraphExec));
  SIMGPU_ENTER(c);
  // The handle serves just as a lookup key and is not dereferenced, so an unknown or already
  // destroyed one erases nothing and gives the error.
  if (!state().graph_execs.erase(reinterpret_cast<GraphExec*>(hGraphExec))) return c.done(CUDA_ERROR_INVALID_VALUE);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuGraphDestroy(CUgraph hGraph) {
  Call c("cuGraphDestroy", "graph=%p", SIMGPU_HANDLE(hGraph));
  SIMGPU_ENTER(c);
  // Removes the table's reference alone; executables and queued launches that share the graph keep
  // its nodes alive.
  if (!state().graphs.erase(reinterpret_cast<Graph*>(hGraph))) return c.done(CUDA_ERROR_INVALID_VALUE);
  return c.done(CUDA_SUCCESS);
}

// ---- external memory -----------------------------------------------------------------------------
// An opaque file descriptor is mapped into the process; its buffers are device pointers into that
// mapping. The descriptor belongs to the driver after a successful import and is closed on destroy.

SIMGPU_API CUresult cuImportExternalMemory(CUexternalMemory* extMem_out, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc) {
  // The log line is built before the arguments are checked, so a null desc has to be handled here
  // and shows as type -1, fd -1 and size 0.
  Call c("cuImportExternalMemory", "type=%d, fd=%d, size=%llu", desc ? static_cast<int>(desc->type) : -1,
         desc ? desc->handle.fd : -1, desc ? desc->size : 0ull);
  SIMGPU_ENTER_CTX(c, ctx);
  if (!extMem_out || !desc || desc->size == 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (desc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) return c.done(CUDA_ERROR_NOT_SUPPORTED);
  struct stat sb;
  // Serves to test that the descriptor is open; the contents of sb are not used.
  if (fstat(desc->handle.fd, &sb) != 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  // MAP_SHARED makes writes through device pointers visible to other mappings of the same object,
  // which a private mapping would not do.
  void* map = mmap(nullptr, desc->size, PROT_READ | PROT_WRITE, MAP_SHARED, desc->handle.fd, 0);
  // mmap reports failure with MAP_FAILED, not null, so a null test would miss it.
  if (map == MAP_FAILED) return c.done(CUDA_ERROR_INVALID_VALUE);
  auto e = std::make_unique<ExternalMemory>();
  // Recorded once the mapping exists; on the failures above the descriptor stays with the caller.
  e->fd = desc->handle.fd;
  e->size = desc->size;
  e->map = map;
  ExternalMemory* raw = e.get();
  state().external_memories.emplace(raw, std::move(e));
  *extMem_out = reinterpret_cast<CUexternalMemory>(raw);
  c.out("external=%p", static_cast<void*>(raw));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* devPtr, CUexternalMemory extMem,
                                                    const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc) {
  Call c("cuExternalMemoryGetMappedBuffer", "external=%p, offset=%llu, size=%llu", SIMGPU_HANDLE(extMem),
         desc ? desc->offset : 0ull, desc ? desc->size : 0ull);
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.external_memories, extMem);
  ExternalMemory& e = *it->second;
  // The offset is tested first so that the subtraction cannot wrap. For an import of 4096 bytes,
  // offset 4000 with size 200 fails because just 96 bytes remain.
  if (!devPtr || !desc || desc->flags != 0 || desc->size == 0 || desc->offset > e.size ||
      desc->size > e.size - desc->offset)
    return c.done(CUDA_ERROR_INVALID_VALUE);
  Allocation a;
  a.base = reinterpret_cast<uint64_t>(e.map) + desc->offset;
  a.size = desc->size;
  a.kind = AllocKind::external;
  a.ctx = current_ctx();
  // The link back to the import, by which cuDestroyExternalMemory finds the buffers to remove.
  a.external = &e;
  // The table holds one entry per start address, so asking for the same offset twice fails instead
  // of giving a second handle.
  if (st.allocations.count(a.base)) return c.done(CUDA_ERROR_ALREADY_MAPPED);
  st.allocations.emplace(a.base, a);
  *devPtr = a.base;
  c.out("dptr=0x%llx", static_cast<unsigned long long>(a.base));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuDestroyExternalMemory(CUexternalMemory extMem) {
  Call c("cuDestroyExternalMemory", "external=%p", SIMGPU_HANDLE(extMem));
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.external_memories, extMem);
  ExternalMemory* e = it->first;
  // Buffers still mapped from it become unknown addresses rather than dangling ones.
  for (auto a = st.allocations.begin(); a != st.allocations.end();)
    a = a->second.external == e ? st.allocations.erase(a) : std::next(a);
  // The table entries go first, so later lookups under this table cannot return a range that is no
  // longer mapped.
  munmap(e->map, e->size);
  close(e->fd);
  // Comes last because the entry owns the object, and the two calls above still read its mapping,
  // size and descriptor.
  st.external_memories.erase(it);
  return c.done(CUDA_SUCCESS);
}

// ---- profiler ------------------------------------------------------------------------------------

SIMGPU_API CUresult cuProfilerStart(void) {
  Call c("cuProfilerStart");
  SIMGPU_ENTER(c);
  return c.done(CUDA_SUCCESS);  // no profiler is attached; starting and stopping are no-ops
}

SIMGPU_API CUresult cuProfilerStop(void) {
  Call c("cuProfilerStop");
  SIMGPU_ENTER(c);
  // No started state is kept, so a stop without a start succeeds as well.
  return c.done(CUDA_SUCCESS);
}
