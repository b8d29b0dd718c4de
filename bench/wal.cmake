# A samples database of over 1 GiB with a write-ahead log, read through the health daily path.
if(TARGET fakes_sampletree)
  tovrax_bench(wal wal_bench.cpp DEPS tovrax_readers fakes_sampletree)
endif()
