# One INTERFACE target carries the compiler and Qt policy; every library and
# test links it so that flags never drift.
add_library(tp_common INTERFACE)
target_compile_features(tp_common INTERFACE cxx_std_20)
target_include_directories(tp_common INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(tp_common INTERFACE -Wall -Wextra $<$<BOOL:${TP_WERROR}>:-Werror>)
target_compile_definitions(tp_common INTERFACE
    QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING QT_NO_FOREACH
    QT_DISABLE_DEPRECATED_UP_TO=0x060500)
if(TP_SANITIZE)
    target_compile_options(tp_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(tp_common INTERFACE -fsanitize=address,undefined)
endif()

# tp_add_library(NAME DIR LIBS...): one static library from every source of a folder.
function(tp_add_library name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(NOT sources)
        return()
    endif()
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tp_common ${ARG_LIBS})
endfunction()

# tp_add_test(NAME SOURCES... LIBS... LABELS... TIMEOUT n ENV k=v...
#             [DBUS] [XVFB] [KEYRING] [PULSE])
# Every test runs through tests/support/runtest, which gives it a private
# HOME and XDG folders and, on request, a session bus, a secret store,
# an X server or an audio server.
function(tp_add_test name)
    cmake_parse_arguments(ARG "DBUS;XVFB;KEYRING;PULSE" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT ARG_SOURCES)
        set(ARG_SOURCES ${name}.cpp)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE tp_common tp_testsupport Qt6::Test ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE QT_FORCE_ASSERTS
        TP_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TP_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(flags)
    foreach(f DBUS XVFB KEYRING PULSE)
        if(ARG_${f})
            string(TOLOWER ${f} lf)
            list(APPEND flags --${lf})
        endif()
    endforeach()
    add_test(NAME ${name}
        COMMAND ${PROJECT_SOURCE_DIR}/tests/support/runtest ${flags} -- $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;QT_FORCE_STDERR_LOGGING=1;${ARG_ENV}")
endfunction()
