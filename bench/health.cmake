if(TARGET fakes_sampletree)
  tovrax_bench(health health_bench.cpp DEPS tovrax_readers fakes_sampletree)
endif()
