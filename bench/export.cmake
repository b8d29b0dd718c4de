tovrax_bench(export export_bench.cpp DEPS tovrax_export)
