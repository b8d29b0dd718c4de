tovrax_fuzz(tables_zstd tables_zstd.cpp DEPS tovrax_tables)
tovrax_fuzz(tables_emoji tables_emoji.cpp DEPS tovrax_tables)
