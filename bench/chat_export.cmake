if(TARGET fakes_sampletree)
  tovrax_bench(chat_export chat_export_bench.cpp DEPS tovrax_extractors tovrax_export tovrax_app fakes_sampletree)
endif()
