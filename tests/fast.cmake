# The fast CPU searches against the reference searches, bit for bit.
slabfit_test(test_fast test_fast.cpp)
