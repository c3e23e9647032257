# Device backend of GPU mode ("gpu 1").  One kernel source, src/eps_gpu.cu,
# serves both:
#   cuda:      compiled by nvcc and linked with the static CUDA runtime; the
#              runtime services are src/gpu_rt_cuda.cpp.  Needs a GPU and its
#              driver to run GPU mode; without them "gpu 1" fails cleanly at
#              its first page-locked allocation.
#   emulation: compiled by the host compiler against the host emulation of
#              the runtime (src/gpu_emu.cpp, src/gpu_launch.h); runs anywhere.
#   auto:      cuda when a CUDA compiler and toolkit are found, else emulation.
# The tests always need GPU mode to run, so a CUDA build also offers the
# core library and the program on the emulation for them (slabcore_emu,
# slabfit_emu; tests/gpu.cmake).
#
# Each backend is an object library of its own sources: slab_gpu_cuda or
# slab_gpu_emulation.  slabfit_core(name backend) makes a core library from
# the shared objects (slab_host, slab_fast) and one of them.
set(SLABFIT_GPU "auto" CACHE STRING "GPU backend: auto, cuda or emulation")
set_property(CACHE SLABFIT_GPU PROPERTY STRINGS auto cuda emulation)

if(NOT SLABFIT_GPU MATCHES "^(auto|cuda|emulation)$")
  message(FATAL_ERROR "SLABFIT_GPU must be auto, cuda or emulation (not '${SLABFIT_GPU}').")
endif()

if(SLABFIT_GPU STREQUAL "emulation")
  set(SLABFIT_GPU_BACKEND emulation)
  set(_slabfit_gpu_why "SLABFIT_GPU=emulation")
else()
  include(CheckLanguage)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER AND EXISTS "${CMAKE_CUDA_COMPILER}" AND CUDAToolkit_FOUND)
    set(SLABFIT_GPU_BACKEND cuda)
    set(_slabfit_gpu_why "SLABFIT_GPU=${SLABFIT_GPU}, CUDA compiler ${CMAKE_CUDA_COMPILER}")
  elseif(SLABFIT_GPU STREQUAL "cuda")
    message(FATAL_ERROR "SLABFIT_GPU=cuda, but no CUDA toolkit was found (nvcc and the CUDA "
                        "runtime).  Put nvcc on PATH or set CUDAToolkit_ROOT, or configure with "
                        "-DSLABFIT_GPU=emulation.")
  else()
    set(SLABFIT_GPU_BACKEND emulation)
    set(_slabfit_gpu_why "SLABFIT_GPU=auto and no CUDA compiler or toolkit was found")
  endif()
endif()

if(SLABFIT_GPU_BACKEND STREQUAL "cuda")
  # Device code for the oldest architecture the toolkit still builds, as
  # machine code and as PTX, which the driver of any newer GPU compiles at
  # load time.  A CMAKE_CUDA_ARCHITECTURES of the builder's own wins.
  if(DEFINED CMAKE_CUDA_ARCHITECTURES AND
     NOT "${CMAKE_CUDA_ARCHITECTURES}" STREQUAL "${_SLABFIT_CUDA_ARCH_DEFAULT}")
    set(_slabfit_arch_why "as CMAKE_CUDA_ARCHITECTURES asks")
  else()
    execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-arch
                    OUTPUT_VARIABLE _archs RESULT_VARIABLE _rc ERROR_QUIET)
    string(REGEX MATCHALL "compute_[0-9]+" _archs "${_archs}")
    set(_oldest "")
    foreach(a ${_archs})
      string(REPLACE "compute_" "" a "${a}")
      if(_oldest STREQUAL "" OR a LESS _oldest)
        set(_oldest ${a})
      endif()
    endforeach()
    if(_oldest STREQUAL "")
      message(FATAL_ERROR "'${CMAKE_CUDA_COMPILER} --list-gpu-arch' named no architecture; "
                          "set CMAKE_CUDA_ARCHITECTURES (for example -DCMAKE_CUDA_ARCHITECTURES=75).")
    endif()
    # "NN" without -real or -virtual: sm_NN machine code plus compute_NN PTX.
    set(_SLABFIT_CUDA_ARCH_DEFAULT "${_oldest}" CACHE INTERNAL "architectures chosen by slabfit")
    set(CMAKE_CUDA_ARCHITECTURES "${_oldest}" CACHE STRING "CUDA architectures" FORCE)
    set(_slabfit_arch_why "the oldest this toolkit builds, machine code and PTX")
  endif()
  enable_language(CUDA)
  message(STATUS "slabfit: GPU backend: CUDA (${_slabfit_gpu_why}); architectures "
                 "${CMAKE_CUDA_ARCHITECTURES} (${_slabfit_arch_why})")
  # Cplx crosses between host-compiled and nvcc-compiled code, so Thrust's
  # complex must be one type for both.  Thrust normally hides its types in
  # a namespace named after the device architectures being compiled for,
  # which the host compiler sees as none; the program is built for one
  # architecture list in one piece, so that guard is dropped everywhere.
  target_compile_definitions(slab_usage INTERFACE THRUST_DISABLE_ABI_NAMESPACE
                                                  THRUST_IGNORE_ABI_NAMESPACE_ERROR)

  # The kernels by nvcc.  Device numerics: products and sums contract into
  # fused multiply-adds (-fmad=true, the kernels also spell the fused ones
  # out), division and square root are correctly rounded, subnormals are
  # kept; never --use_fast_math.  The host half of the .cu file follows the
  # host policy: no contraction, no fast-math.
  add_library(slab_gpu_cuda OBJECT src/backend/eps_gpu.cu src/backend/gen_gpu.cu src/platform/gpu_rt_cuda.cpp)
  target_link_libraries(slab_gpu_cuda PUBLIC slab_usage CUDA::cudart_static)
  target_compile_options(slab_gpu_cuda PRIVATE
    "$<$<COMPILE_LANGUAGE:CUDA>:-fmad=true;-prec-div=true;-prec-sqrt=true;-ftz=false>"
    "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off;-Xcompiler=-fno-fast-math>")
  set_target_properties(slab_gpu_cuda PROPERTIES CUDA_STANDARD 17 CUDA_STANDARD_REQUIRED ON)
else()
  # No code here is compiled by nvcc, so Thrust serves the host alone: both
  # of its systems are pinned to plain C++.  Older Thrust releases (the
  # distributions' packages) otherwise default their device system to CUDA
  # and include the CUDA runtime's headers, which a machine without a
  # toolkit does not have.  Every target of the build, tools and tests
  # included, sees the one setting, so Cplx is the same type everywhere.
  add_compile_definitions(THRUST_HOST_SYSTEM=THRUST_HOST_SYSTEM_CPP
                          THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)
  message(STATUS "slabfit: GPU backend: host emulation (${_slabfit_gpu_why})")
endif()

# The kernels by the host compiler, on the emulation of the runtime: every
# build has it, for GPU mode's tests.  (eps_gpu_host.cpp includes the one
# kernel source.)
add_library(slab_gpu_emulation OBJECT src/backend/eps_gpu_host.cpp src/backend/gen_gpu_host.cpp
                                          src/platform/gpu_emu.cpp)
target_link_libraries(slab_gpu_emulation PUBLIC slab_usage)
target_compile_options(slab_gpu_emulation PRIVATE -Wall -Wextra)

# slabfit_core(name backend): the static core library of the shared objects
# and the objects of GPU backend "cuda" or "emulation".
function(slabfit_core name backend)
  add_library(${name} STATIC $<TARGET_OBJECTS:slab_host> $<TARGET_OBJECTS:slab_fast>
                             $<TARGET_OBJECTS:slab_gpu_${backend}>)
  target_link_libraries(${name} PUBLIC slab_usage slab_files)
  if(backend STREQUAL "cuda")
    target_link_libraries(${name} PUBLIC CUDA::cudart_static)
    set_target_properties(${name} PROPERTIES CUDA_RUNTIME_LIBRARY Static)
  endif()
endfunction()
