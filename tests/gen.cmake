# The general model (reflection and permeability): the single slab's S21
# and S11 against closed forms and a transfer-matrix calculation, the
# backends bit for bit, and whole fits of synthetic magnetic samples.
slabfit_test(test_gen_model test_gen_model.cpp)
slabfit_test(test_gen_fit test_gen_fit.cpp)
