# The visualizer widget: the one part of playback/ that needs Widgets and the
# rendering hardware interface, kept out of tp_playback so that the engine and
# the controller never link them.
add_library(tp_visualizer STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/shaderart.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/shaderart.h)
target_link_libraries(tp_visualizer
    PUBLIC tp_common tp_core Qt6::Widgets
    PRIVATE Qt6::GuiPrivate)

# The shaders, baked for every backend into the "brevlin_shaders" bundle at
# :/shaders/<file>.qsb. Per-target compilation lets the vertex shader tell
# SPIR-V (Vulkan, whose clip space has y pointing down) from the rest.
# In a static library the bundle comes as an object library that CMake links
# into every executable using tp_visualizer, so it registers itself at start.
set(tp_shader_dir ${PROJECT_SOURCE_DIR}/assets/shaders)
set(tp_shader_files
    fullscreen.vert
    3_armed_boxer_vs_the_flying_guillotine.frag
    backrooms_gone_sexual.llm.frag
    bad_topology.llm.frag
    gooey_ball_bois.frag
    plasma.frag
    frequency_bars.frag
    spiral.frag
    super_star.llm.frag)
# Each pack is served under its source's name, except the bars shader, whose
# resource name the settings file stores as "spectrum_bars".
set(tp_shader_outputs ${tp_shader_files})
list(TRANSFORM tp_shader_outputs APPEND .qsb)
list(TRANSFORM tp_shader_outputs REPLACE "^frequency_bars" "spectrum_bars")
list(TRANSFORM tp_shader_files PREPEND ${tp_shader_dir}/)
qt_add_shaders(tp_visualizer "brevlin_shaders"
    PREFIX "/shaders"
    BASE ${tp_shader_dir}
    PERTARGETCOMPILE
    QUIET
    FILES ${tp_shader_files}
    OUTPUTS ${tp_shader_outputs})
