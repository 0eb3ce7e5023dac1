// Forward declarations of the device layer's records, for interfaces that only pass them by address
// (the plug-in's exports, the solver interface) and need not pull in the driver headers.
#pragma once

struct cudaDeviceProp;

namespace devkin::driver {

class CudaContext;
class CudaStream;
class CudaModule;
class CudaEvent;
class CudaFunction;
template <class T>
class CudaSlice;
struct LaunchDims;

}  // namespace devkin::driver
