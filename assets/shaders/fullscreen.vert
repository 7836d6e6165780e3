#version 440

// One triangle over the viewport; v_uv runs from (0, 0) at the bottom left
// to (1, 1) at the top right on every backend.
layout(location = 0) in vec2 position;
layout(location = 0) out vec2 v_uv;

void main()
{
    v_uv = position * 0.5 + 0.5;
#ifdef QSHADER_SPIRV
    // Vulkan's clip space has y pointing down; the other backends' up.
    gl_Position = vec4(position.x, -position.y, 0.0, 1.0);
#else
    gl_Position = vec4(position, 0.0, 1.0);
#endif
}
