# The fast CPU searches against the reference searches, bit for bit.
slabfit_test(test_fast test_fast.cpp)

# The pruned searches: every bound checked against its box, the answers
# against the exhaustive searches', whole runs with "prune 0" and without.
slabfit_test(test_prune test_prune.cpp)

# The wide kernels' loops compile to packed arithmetic in the optimised
# build that is shipped and measured, 256-bit for AVX2 and 512-bit for
# AVX-512, and no kernel holds a fused multiply-add (the wide kernels exist
# only for GCC on x86-64, AVX-512 from GCC 8, see eps_fast.cpp; -O2 and the
# sanitizers vectorise less; a SLABFIT_NATIVE build is wide throughout and
# lets the compiler fold the copies).  The AVX-512 kernels are checked here
# even where the processor cannot run them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"
   AND CMAKE_OBJDUMP AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT SLABFIT_SANITIZE
   AND NOT SLABFIT_NATIVE)
  set(fast_wide_sets avx2)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 8)
    list(APPEND fast_wide_sets avx512)
  endif()
  add_test(NAME fast_kernels_vectorised
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_vector_kernels.sh ${CMAKE_OBJDUMP}
                   $<TARGET_OBJECTS:slab_fast> ${fast_wide_sets})
endif()

# The library functions the fast searches call for the complex exponential
# are the model's own (no sincosf where the model calls sinf and cosf).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND CMAKE_OBJDUMP)
  add_test(NAME fast_library_calls_are_the_models
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_library_calls.sh ${CMAKE_OBJDUMP}
                   $<TARGET_OBJECTS:slab_fast> "$<TARGET_OBJECTS:slab_host>")
endif()

# The lane functions of expf, sinf and cosf against the library on all 2^32
# inputs: scripts/check-exp-lanes.sh runs it (too long for every test run;
# test_fast holds a dense sample).
add_executable(exp_lanes_check exp_lanes_check.cpp)
target_link_libraries(exp_lanes_check PRIVATE slabcore)
