tovrax_fuzz(base_json base_json.cpp DEPS tovrax_base)
tovrax_fuzz(base_text base_text.cpp DEPS tovrax_base)
