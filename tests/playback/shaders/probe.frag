#version 440

// Writes the visualizer's inputs out as colours, so that a test reads them
// back from a grabbed frame: the top half holds the 64 bands, one column
// each (blue 255), the bottom half four quarters (blue 0): the amplitude, the
// time divided by 64, and the width and height divided by 4096. Each value v in [0, 1] is spread over
// red (the high part) and green (the low part): v = (red + green / 255) / 255.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    float time;
    float amplitude;
    vec2 resolution;
} ubuf;

layout(std140, binding = 1) uniform spec {
    vec4 bands[16];
} uspec;

vec2 encode(float v)
{
    float scaled = clamp(v, 0.0, 1.0) * 255.0;
    float high = floor(scaled);
    return vec2(high / 255.0, fract(scaled));
}

void main()
{
    if (v_uv.y >= 0.5) {
        int index = int(clamp(floor(v_uv.x * 64.0), 0.0, 63.0));
        vec4 group = uspec.bands[index / 4];
        int c = index - (index / 4) * 4;
        float level = c == 0 ? group.x : (c == 1 ? group.y : (c == 2 ? group.z : group.w));
        fragColor = vec4(encode(level), 1.0, 1.0);
    } else {
        float value = v_uv.x < 0.25 ? ubuf.amplitude
            : v_uv.x < 0.5 ? ubuf.time / 64.0
            : v_uv.x < 0.75 ? ubuf.resolution.x / 4096.0
            : ubuf.resolution.y / 4096.0;
        fragColor = vec4(encode(value), 0.0, 1.0);
    }
}
