tovrax_fuzz(dtx_message dtx_message.cpp DEPS tovrax_dtx)
tovrax_fuzz(dtx_auxiliary dtx_auxiliary.cpp DEPS tovrax_dtx)
tovrax_fuzz(dtx_decompress dtx_decompress.cpp DEPS tovrax_dtx)
