tovrax_bench(plist plist_bench.cpp DEPS tovrax_plist)
