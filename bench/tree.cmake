# The library tree's GUI-thread work: branches from a large library, a large folder opened.
add_executable(tree_bench ${CMAKE_CURRENT_LIST_DIR}/tree_bench.cpp)
target_link_libraries(tree_bench PRIVATE tp_common tp_app tp_testsupport)
