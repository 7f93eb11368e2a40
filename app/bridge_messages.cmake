# The reader and writer of bridge messages, on their own: the fuzz build,
# which has no application object, includes this file too.
add_library(glimmerdock_bridge_messages STATIC ${CMAKE_CURRENT_LIST_DIR}/bridge_messages.cpp)
target_link_libraries(glimmerdock_bridge_messages PUBLIC glimmerdock_wire Boost::json)
