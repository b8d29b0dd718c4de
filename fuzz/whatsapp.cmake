tovrax_fuzz(whatsapp_text whatsapp_text.cpp DEPS tovrax_extractors)
