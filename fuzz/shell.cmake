# The bridge reads page messages with a few sources of its own; the window and the services are not
# needed for that.
tovrax_fuzz(bridge_message bridge_message.cpp DEPS tovrax_base)
target_sources(fuzz_bridge_message PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/bridge.cpp ${CMAKE_SOURCE_DIR}/src/shell/methods.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/page_script.cpp ${CMAKE_SOURCE_DIR}/src/shell/shell_logger.cpp)

# The meter that bounds a socket's messages reads frame headers as they arrive.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_GIO REQUIRED IMPORTED_TARGET gio-2.0)
tovrax_fuzz(socket_frames socket_frames.cpp DEPS PkgConfig::FUZZ_GIO)
target_sources(fuzz_socket_frames PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/socket_limit.cpp)
