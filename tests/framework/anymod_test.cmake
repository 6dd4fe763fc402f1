# The module loader test loads a tiny shared object built here.
add_library(vt_anymod_fixture MODULE ${CMAKE_CURRENT_SOURCE_DIR}/anymod_fixture.cpp)
set_target_properties(vt_anymod_fixture PROPERTIES PREFIX "" OUTPUT_NAME anymod_fixture)
vt_add_test(anymod_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/anymod_test.cpp LIBS vt_framework)
add_dependencies(anymod_test vt_anymod_fixture)
target_compile_definitions(anymod_test PRIVATE
  VT_ANYMOD_FIXTURE="$<TARGET_FILE:vt_anymod_fixture>")
