# Reliability builds.
#   SLABFIT_SANITIZE: AddressSanitizer with leak detection and
#     UndefinedBehaviorSanitizer that stops at the first report, on all host
#     code (the tests run the sanitized program too).
#   SLABFIT_FUZZ: libFuzzer targets for the readers (clang only); implies
#     the sanitizers.
option(SLABFIT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SLABFIT_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(SLABFIT_FUZZ)
  set(SLABFIT_SANITIZE ON)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SLABFIT_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link>)
endif()
if(SLABFIT_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${_san};-fno-omit-frame-pointer;-g>")
  add_link_options(${_san})
  message(STATUS "slabfit: sanitizers on (address, undefined)")
endif()
