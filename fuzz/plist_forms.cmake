tovrax_fuzz(plist_xml plist_xml.cpp DEPS tovrax_plist)
tovrax_fuzz(plist_text plist_text.cpp DEPS tovrax_plist)
