if(TARGET fakes_sampletree)
  tovrax_bench(voice voice_bench.cpp DEPS tovrax_extractors tovrax_app fakes_sampletree)
  target_compile_definitions(bench_voice PRIVATE TOVRAX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
