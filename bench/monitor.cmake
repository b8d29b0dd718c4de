tovrax_bench(monitor monitor_bench.cpp DEPS tovrax_monitor)
