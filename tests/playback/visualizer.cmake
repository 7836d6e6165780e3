# The visualizer renders only with a real GPU path: QRhiWidget gets no QRhi
# under the offscreen platform, so these run under Xvfb with Mesa.
tp_add_test(tst_shaderart LIBS tp_visualizer Qt6::GuiPrivate
    LABELS playback visualizer XVFB)
qt_add_shaders(tst_shaderart "tst_shaderart_probe"
    PREFIX "/probe"
    BASE ${CMAKE_CURRENT_SOURCE_DIR}/shaders
    QUIET
    FILES ${CMAKE_CURRENT_SOURCE_DIR}/shaders/probe.frag)
# A pack with no variant for OpenGL: valid, but the backend can make no
# pipeline of it.
qt_add_shaders(tst_shaderart "tst_shaderart_foreign"
    PREFIX "/probe"
    BASE ${CMAKE_CURRENT_SOURCE_DIR}/shaders
    NOGLSL
    QUIET
    FILES ${CMAKE_CURRENT_SOURCE_DIR}/shaders/probe.frag
    OUTPUTS no_opengl.frag.qsb)
