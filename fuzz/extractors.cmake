tovrax_fuzz(notes_body notes_body.cpp DEPS tovrax_extractors)
tovrax_fuzz(notes_table notes_table.cpp DEPS tovrax_extractors)
