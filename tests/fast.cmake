# The fast CPU searches against the reference searches, bit for bit.
slabfit_test(test_fast test_fast.cpp)

# The AVX2 kernels' loops compile to packed 256-bit arithmetic in the
# optimised build that is shipped and measured (the AVX2 kernels exist only
# for GCC on x86-64, see eps_fast.cpp; -O2 and the sanitizers vectorise
# less).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"
   AND CMAKE_OBJDUMP AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT SLABFIT_SANITIZE)
  add_test(NAME fast_kernels_vectorised
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_vector_kernels.sh ${CMAKE_OBJDUMP}
                   $<TARGET_OBJECTS:slab_fast>)
endif()

# The lane functions of expf, sinf and cosf against the library on all 2^32
# inputs: scripts/check-exp-lanes.sh runs it (too long for every test run;
# test_fast holds a dense sample).
add_executable(exp_lanes_check exp_lanes_check.cpp)
target_link_libraries(exp_lanes_check PRIVATE slabcore)
