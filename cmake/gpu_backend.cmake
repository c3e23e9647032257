# Device backend of GPU mode ("gpu 1").  One kernel source, src/eps_gpu.cu,
# serves both:
#   cuda:      compiled by nvcc and linked with the static CUDA runtime; the
#              runtime services are src/gpu_rt_cuda.cpp.  Needs a GPU and its
#              driver to run GPU mode; without them "gpu 1" fails cleanly at
#              its first page-locked allocation.
#   emulation: compiled by the host compiler against the host emulation of
#              the runtime (src/gpu_emu.cpp, src/gpu_launch.h); runs anywhere.
#   auto:      cuda when a CUDA compiler and toolkit are found, else emulation.
# The tests always need GPU mode to run, so a CUDA build also builds an
# emulation twin of the core library and the program for them
# (slabfit_gpu_emulation_twin, called from tests/gpu.cmake).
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
  set(SLABFIT_GPU_SOURCES src/eps_gpu.cu src/gpu_rt_cuda.cpp)
  message(STATUS "slabfit: GPU backend: CUDA (${_slabfit_gpu_why}); architectures "
                 "${CMAKE_CUDA_ARCHITECTURES} (${_slabfit_arch_why})")
else()
  # No code here is compiled by nvcc, so Thrust serves the host alone: both
  # of its systems are pinned to plain C++.  Older Thrust releases (the
  # distributions' packages) otherwise default their device system to CUDA
  # and include the CUDA runtime's headers, which a machine without a
  # toolkit does not have.  Every target of the build, tools and tests
  # included, sees the one setting, so Cplx is the same type everywhere.
  add_compile_definitions(THRUST_HOST_SYSTEM=THRUST_HOST_SYSTEM_CPP
                          THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)
  set(SLABFIT_GPU_SOURCES src/gpu_emu.cpp src/eps_gpu.cu)
  set_source_files_properties(src/eps_gpu.cu PROPERTIES LANGUAGE CXX)
  message(STATUS "slabfit: GPU backend: host emulation (${_slabfit_gpu_why})")
endif()

# What the backend adds to the core library that holds SLABFIT_GPU_SOURCES.
function(slabfit_gpu_configure target)
  if(SLABFIT_GPU_BACKEND STREQUAL "cuda")
    # Device numerics: products and sums contract into fused multiply-adds
    # (-fmad=true, the kernels also spell the fused ones out), division and
    # square root are correctly rounded, subnormals are kept; never
    # --use_fast_math.  The host half of the .cu file follows the host
    # policy: no contraction, no fast-math.
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CUDA>:-fmad=true;-prec-div=true;-prec-sqrt=true;-ftz=false>"
      "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off;-Xcompiler=-fno-fast-math>")
    target_compile_definitions(${target} PRIVATE SLABFIT_CUDA)
    # Cplx crosses between host-compiled and nvcc-compiled code, so Thrust's
    # complex must be one type for both.  Thrust normally hides its types in
    # a namespace named after the device architectures being compiled for,
    # which the host compiler sees as none; the program is built for one
    # architecture list in one piece, so that guard is dropped everywhere.
    target_compile_definitions(${target} PUBLIC THRUST_DISABLE_ABI_NAMESPACE
                                                THRUST_IGNORE_ABI_NAMESPACE_ERROR)
    set_target_properties(${target} PROPERTIES CUDA_STANDARD 17 CUDA_STANDARD_REQUIRED ON
                                               CUDA_RUNTIME_LIBRARY Static)
    target_link_libraries(${target} PUBLIC CUDA::cudart_static)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # The host compiler takes the .cu file for C++ only when told so.
    set_source_files_properties(src/eps_gpu.cu PROPERTIES COMPILE_OPTIONS "-xc++")
  endif()
endfunction()

# slabfit_gpu_emulation_twin(core program): sets SLABFIT_EMU_CORE and
# SLABFIT_EMU_PROGRAM in the caller to a core library and a program whose
# GPU mode runs on the host emulation.  In an emulation build they are the
# core and the program themselves; in a CUDA build they are twins built from
# the same sources with the emulation in place of the CUDA backend
# (<core>_emu, <program>_emu), excluded from "all" unless something needs
# them.  Source file options of the top directory are carried over.
function(slabfit_gpu_emulation_twin core program)
  if(NOT SLABFIT_GPU_BACKEND STREQUAL "cuda")
    set(SLABFIT_EMU_CORE ${core} PARENT_SCOPE)
    set(SLABFIT_EMU_PROGRAM ${program} PARENT_SCOPE)
    return()
  endif()
  if(TARGET ${core}_emu)
    set(SLABFIT_EMU_CORE ${core}_emu PARENT_SCOPE)
    set(SLABFIT_EMU_PROGRAM ${program}_emu PARENT_SCOPE)
    return()
  endif()

  # The kernel source, compiled as C++ through a one-line wrapper (a source
  # file has one language per directory, and here it is CUDA).
  set(_wrapper "${CMAKE_CURRENT_BINARY_DIR}/eps_gpu_emu.cpp")
  file(GENERATE OUTPUT "${_wrapper}"
       CONTENT "/* The GPU kernels on the host emulation. */\n#include \"${PROJECT_SOURCE_DIR}/src/eps_gpu.cu\"\n")

  get_target_property(_srcs ${core} SOURCES)
  get_target_property(_dir ${core} SOURCE_DIR)
  set(_twin_srcs "${_wrapper}" "${PROJECT_SOURCE_DIR}/src/gpu_emu.cpp")
  foreach(s ${_srcs})
    get_filename_component(_abs "${s}" ABSOLUTE BASE_DIR "${_dir}")
    if(_abs MATCHES "/src/(eps_gpu\\.cu|gpu_rt_cuda\\.cpp)$")
      continue()
    endif()
    list(APPEND _twin_srcs "${_abs}")
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      get_source_file_property(_v "${_abs}" DIRECTORY "${_dir}" ${p})
      if(_v)
        set_source_files_properties("${_abs}" PROPERTIES ${p} "${_v}")
      endif()
    endforeach()
  endforeach()
  add_library(${core}_emu STATIC EXCLUDE_FROM_ALL ${_twin_srcs})

  foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
            LINK_LIBRARIES LINK_OPTIONS INTERFACE_INCLUDE_DIRECTORIES
            INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
            INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_LIBRARIES INTERFACE_LINK_OPTIONS)
    get_target_property(_v ${core} ${p})
    if(_v)
      list(FILTER _v EXCLUDE REGEX "^SLABFIT_CUDA$|CUDA::")
      set_property(TARGET ${core}_emu PROPERTY ${p} "${_v}")
    endif()
  endforeach()
  foreach(p CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS)
    get_target_property(_v ${core} ${p})
    if(NOT _v STREQUAL "_v-NOTFOUND")
      set_property(TARGET ${core}_emu PROPERTY ${p} "${_v}")
    endif()
  endforeach()

  get_target_property(_psrcs ${program} SOURCES)
  get_target_property(_pdir ${program} SOURCE_DIR)
  set(_twin_psrcs)
  foreach(s ${_psrcs})
    get_filename_component(_abs "${s}" ABSOLUTE BASE_DIR "${_pdir}")
    list(APPEND _twin_psrcs "${_abs}")
  endforeach()
  add_executable(${program}_emu EXCLUDE_FROM_ALL ${_twin_psrcs})
  target_link_libraries(${program}_emu PRIVATE ${core}_emu)
  set_target_properties(${program}_emu PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  message(STATUS "slabfit: GPU-mode tests run on the host emulation: ${core}_emu, ${program}_emu")

  set(SLABFIT_EMU_CORE ${core}_emu PARENT_SCOPE)
  set(SLABFIT_EMU_PROGRAM ${program}_emu PARENT_SCOPE)
endfunction()
