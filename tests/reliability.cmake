# The second round of attacks through the built program (GPU mode on the
# emulation): streams and signals, every allocation failing in turn (a
# preloaded allocator, fail_alloc, fails the N-th one), hostile parameter
# files, the output's identity.  A preloaded allocator cannot replace the
# sanitizers' own, so sanitizer builds leave it out and skip that test.
slabfit_gpu_test(test_reliability test_reliability.cpp)
if(SLABFIT_SANITIZE)
  target_compile_definitions(test_reliability PRIVATE SLABFIT_SANITIZED=1 SLABFIT_FAIL_ALLOC_LIB="" SLABFIT_API_CLIENT="")
else()
  enable_language(C)
  add_library(slabfit_fail_alloc SHARED support/fail_alloc.c)
  target_compile_options(slabfit_fail_alloc PRIVATE -O2 -Wall -Wextra)
  target_compile_definitions(test_reliability PRIVATE
    SLABFIT_FAIL_ALLOC_LIB="$<TARGET_FILE:slabfit_fail_alloc>")
  # The library's run with every result kept, for the same sweep.
  add_executable(slabfit_api_client support/api_client.cpp)
  target_link_libraries(slabfit_api_client PRIVATE ${SLABFIT_EMU_CORE})
  target_compile_definitions(test_reliability PRIVATE
    SLABFIT_API_CLIENT="$<TARGET_FILE:slabfit_api_client>")
  add_dependencies(test_reliability slabfit_fail_alloc slabfit_api_client)
endif()
