# The queue table's GUI-thread work with a large queue, sorted or not.
add_executable(queue_bench ${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp)
target_link_libraries(queue_bench PRIVATE tp_common tp_app tp_testsupport)
