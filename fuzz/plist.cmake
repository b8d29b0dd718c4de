tovrax_fuzz(plist_binary plist_binary.cpp DEPS tovrax_plist)
