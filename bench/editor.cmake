# The playlist editor's GUI-thread work: opening, adding and removing many rows.
add_executable(editor_bench ${CMAKE_CURRENT_LIST_DIR}/editor_bench.cpp)
target_link_libraries(editor_bench PRIVATE tp_common tp_dialogs)
