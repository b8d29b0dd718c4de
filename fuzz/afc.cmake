tovrax_fuzz(afc_packet afc_packet.cpp DEPS tovrax_services)
tovrax_fuzz(afc_pattern afc_pattern.cpp DEPS tovrax_services)
