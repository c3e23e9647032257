# GPU mode.  Its tests need GPU mode to run, so they use the host emulation:
# the core library and program themselves in an emulation build; in a CUDA
# build the same core and program with the emulation's backend objects in
# place of CUDA's (cmake/gpu_backend.cmake).  A CUDA build also checks that
# its own program's GPU mode fails cleanly without a GPU.
if(SLABFIT_GPU_BACKEND STREQUAL "cuda")
  slabfit_core(slabcore_emu emulation)
  add_executable(slabfit_emu ${SLABFIT_APP_SOURCES})
  target_link_libraries(slabfit_emu PRIVATE slabcore_emu slab_version)
  set_target_properties(slabfit_emu PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  set(SLABFIT_EMU_CORE slabcore_emu)
  set(SLABFIT_EMU_PROGRAM slabfit_emu)
  message(STATUS "slabfit: GPU-mode tests run on the host emulation: slabcore_emu, slabfit_emu")
else()
  set(SLABFIT_EMU_CORE slabcore)
  set(SLABFIT_EMU_PROGRAM slabfit)
endif()

# slabfit_gpu_test(name source...): as slabfit_test, on the emulation.
function(slabfit_gpu_test name)
  add_executable(${name} ${ARGN} support/test_support.cpp support/search_check.cpp)
  target_link_libraries(${name} PRIVATE ${SLABFIT_EMU_CORE} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(${name} PRIVATE
    SLABFIT_BIN="$<TARGET_FILE:${SLABFIT_EMU_PROGRAM}>"
    SLABFIT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} ${SLABFIT_EMU_PROGRAM})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

slabfit_gpu_test(test_gpu_kernels test_gpu_kernels.cpp)
slabfit_gpu_test(test_gpu_run test_gpu_run.cpp)

if(SLABFIT_GPU_BACKEND STREQUAL "cuda")
  slabfit_test(test_gpu_cuda test_gpu_cuda.cpp)
endif()

# Every backend of the search table on one table of configurations: on the
# emulation, and in a CUDA build also on the real device (run where a GPU
# is present at test time, reported as not run elsewhere).
slabfit_gpu_test(test_backends test_backends.cpp)
if(SLABFIT_GPU_BACKEND STREQUAL "cuda")
  add_executable(test_backends_cuda test_backends.cpp support/test_support.cpp support/search_check.cpp)
  target_link_libraries(test_backends_cuda PRIVATE slabcore GTest::gtest GTest::gtest_main)
  target_include_directories(test_backends_cuda PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(test_backends_cuda PRIVATE SLABFIT_BIN="$<TARGET_FILE:slabfit>"
                                                        SLABFIT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(test_backends_cuda TEST_PREFIX cuda. DISCOVERY_TIMEOUT 60)
endif()
