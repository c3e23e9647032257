# Device backend of GPU mode ("gpu 1").
#   emulation: the kernels compiled by the host compiler against the host
#              emulation of the runtime in src/gpu_emu.*; runs anywhere.
# (The CUDA backend is added with the kernels.)
set(SLABFIT_GPU "emulation" CACHE STRING "GPU backend: auto, cuda or emulation")
set_property(CACHE SLABFIT_GPU PROPERTY STRINGS auto cuda emulation)

set(SLABFIT_GPU_SOURCES src/gpu_emu.cpp src/eps_gpu.cu)
set_source_files_properties(src/eps_gpu.cu PROPERTIES LANGUAGE CXX)
message(STATUS "slabfit: GPU backend: host emulation")

function(slabfit_gpu_configure target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set_source_files_properties(src/eps_gpu.cu PROPERTIES COMPILE_OPTIONS "-xc++")
  endif()
endfunction()
