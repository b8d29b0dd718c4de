if(TARGET fakes_powerlog)
  tovrax_bench(powerlog powerlog_bench.cpp DEPS tovrax_powerlog tovrax_tables fakes_powerlog)
endif()
