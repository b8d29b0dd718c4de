tovrax_bench(netstack netstack_bench.cpp DEPS tovrax_device fakes_netstack)
