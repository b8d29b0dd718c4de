tovrax_fuzz(readers_proto readers_proto.cpp DEPS tovrax_readers)
