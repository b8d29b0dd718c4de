tovrax_bench(afc afc_bench.cpp DEPS tovrax_services fakes_afc fakes_device)
