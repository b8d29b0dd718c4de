tovrax_fuzz(images_signing images_signing.cpp DEPS tovrax_services)
tovrax_fuzz(images_manifest images_manifest.cpp DEPS tovrax_services)
