tovrax_fuzz(plist_archive plist_archive.cpp DEPS tovrax_plist)
