# The general model (reflection and permeability): the single slab's S21
# and S11 against closed forms and a transfer-matrix calculation; the
# backends against the reference (the GPU one on the host emulation, so
# this file follows gpu.cmake); whole fits of synthetic magnetic samples.
slabfit_test(test_gen_model test_gen_model.cpp)
slabfit_gpu_test(test_gen_fit test_gen_fit.cpp)
