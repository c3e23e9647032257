# The answer's trustworthiness: searches that cannot discriminate, the
# result table, its intervals and flags.  Runs GPU mode too, so on the
# emulation (slabfit_gpu_test from gpu.cmake, included before this file).
slabfit_gpu_test(test_result test_result.cpp)
