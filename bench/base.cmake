tovrax_bench(base base_bench.cpp DEPS tovrax_base)
