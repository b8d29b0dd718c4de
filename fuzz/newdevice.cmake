tovrax_fuzz(xpc_message xpc_message.cpp DEPS tovrax_device)
tovrax_fuzz(http2_frames http2_frames.cpp DEPS tovrax_device)
tovrax_fuzz(netstack_input netstack_input.cpp DEPS tovrax_device)
