/* gpu_rt_cuda: the GPU runtime services (gpu_rt.h) on the CUDA runtime,
 * linked statically.  Every call hands back the runtime's own result code;
 * without a driver or a device the first of them (page-locked memory for the
 * measured spectrum) already fails, and gpu_device_present tells the run
 * that it is the machine, not the memory. */
#include <cuda_runtime_api.h>

#include "platform/fault.h"
#include "platform/gpu_rt.h"

int gpu_malloc_host(void** ptr, size_t size) {
  *ptr = NULL;
  if (mem_fault_now()) return (int)cudaErrorMemoryAllocation;
  /* One byte for an empty buffer, so that success always means a pointer. */
  const int err = (int)cudaMallocHost(ptr, size ? size : 1);
  if (err != 0) *ptr = NULL;
  return err;
}

int gpu_free_host(void* ptr) { return (int)cudaFreeHost(ptr); }

int gpu_malloc(void** ptr, size_t size) {
  *ptr = NULL;
  if (mem_fault_now()) return (int)cudaErrorMemoryAllocation;
  const int err = (int)cudaMalloc(ptr, size ? size : 1);
  if (err != 0) *ptr = NULL;
  return err;
}

int gpu_free(void* ptr) { return (int)cudaFree(ptr); }

int gpu_copy_to_device(void* dst, const void* src, size_t size) {
  return (int)cudaMemcpy(dst, src, size, cudaMemcpyHostToDevice);
}

int gpu_copy_to_host(void* dst, const void* src, size_t size) {
  return (int)cudaMemcpy(dst, src, size, cudaMemcpyDeviceToHost);
}

int gpu_synchronize(void) { return (int)cudaDeviceSynchronize(); }

const char* gpu_error_string(int err) { return cudaGetErrorString((cudaError_t)err); }

void gpu_set_host_threads(unsigned) {}

const char* gpu_backend_name(void) { return "CUDA"; }

Bool gpu_device_present(void) {
  int n = 0;
  const cudaError_t err = cudaGetDeviceCount(&n);
  if (err == cudaErrorNoDevice || err == cudaErrorInsufficientDriver) return 0;
  return err != cudaSuccess || n > 0; /* another failure: the allocation's own message stands */
}
