tovrax_fuzz(device_messages device_messages.cpp DEPS tovrax_device)
