# The built-in desktop MCP server, qel-mcp-servers: a second executable on the same MCP code.
#
# Its tools live in a library of their own (qel_builtin) so that the unit tests can call them
# against a made-up machine; the executable adds only main().

set(QEL_VERSION "1.0.0")

file(GLOB QEL_BUILTIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/builtin/*.cpp)
list(REMOVE_ITEM QEL_BUILTIN_SOURCES ${CMAKE_SOURCE_DIR}/src/builtin/qel-mcp-servers.cpp)

add_library(qel_builtin STATIC ${QEL_BUILTIN_SOURCES})
target_compile_options(qel_builtin PRIVATE -Wall -Wextra)
target_compile_definitions(qel_builtin PRIVATE QEL_VERSION="${QEL_VERSION}")
target_link_libraries(qel_builtin PUBLIC qel_core)

add_executable(qel-mcp-servers ${CMAKE_SOURCE_DIR}/src/builtin/qel-mcp-servers.cpp)
target_compile_options(qel-mcp-servers PRIVATE -Wall -Wextra)
target_link_libraries(qel-mcp-servers PRIVATE qel_builtin ${QEL_SERVICE_SYSTEM_LIBRARIES})
target_link_options(qel-mcp-servers PRIVATE ${QEL_SERVICE_LINK_OPTIONS})

# The tests drive the built executable; they find it through this definition.
if(TARGET qel_test_support)
  target_link_libraries(qel_test_support PUBLIC qel_builtin)
  target_compile_definitions(qel_test_support PUBLIC QEL_BUILTIN_SERVER_BINARY="$<TARGET_FILE:qel-mcp-servers>")
  add_dependencies(qel_test_support qel-mcp-servers)
endif()
