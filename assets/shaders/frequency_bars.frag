#version 440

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

// Band i (0..63) of the smoothed spectrum; float arithmetic only, so that the
// legacy GLSL variants compile too.
float band(float i)
{
    i = clamp(floor(i), 0.0, 63.0);
    float group = floor(i / 4.0);
    float c = i - group * 4.0;
    vec4 g = uspec.bands[int(group)];
    return c < 0.5 ? g.x : (c < 1.5 ? g.y : (c < 2.5 ? g.z : g.w));
}

// Mean levels of the low (bands 0-7), middle (8-31) and high (32-63) ranges.
float bassLevel()
{
    return dot(uspec.bands[0] + uspec.bands[1], vec4(0.125));
}

float midLevel()
{
    vec4 s = uspec.bands[2] + uspec.bands[3] + uspec.bands[4] + uspec.bands[5] + uspec.bands[6] + uspec.bands[7];
    return dot(s, vec4(1.0 / 24.0));
}

float highLevel()
{
    vec4 s = uspec.bands[8] + uspec.bands[9] + uspec.bands[10] + uspec.bands[11] + uspec.bands[12]
        + uspec.bands[13] + uspec.bands[14] + uspec.bands[15];
    return dot(s, vec4(1.0 / 32.0));
}

// 64 bars rising from the bottom, one per band, coloured by height with a
// bright cap; the overall loudness glows along the floor.
void main()
{
    vec2 uv = v_uv;
    float x = uv.x * 64.0;
    float index = floor(x);
    float cell = fract(x);
    float level = band(index);

    // Keep the gaps between bars at least about a pixel wide.
    float gap = clamp(1.2 * 64.0 / max(ubuf.resolution.x, 1.0), 0.06, 0.3);
    float inside = smoothstep(0.0, 0.04, cell - gap * 0.5) * smoothstep(0.0, 0.04, 1.0 - gap * 0.5 - cell);

    vec3 col = mix(vec3(0.02, 0.02, 0.06), vec3(0.07, 0.03, 0.12), uv.y);
    col += vec3(0.05) * step(0.97, fract(uv.y * 12.0));

    float top = 0.02 + 0.93 * level;
    vec3 low = vec3(0.1, 0.85, 0.55);
    vec3 high = vec3(1.0, 0.25, 0.35);
    vec3 barColour = mix(low, high, clamp(uv.y / 0.95, 0.0, 1.0));
    float shade = 0.55 + 0.45 * (1.0 - abs(cell - 0.5) * 2.0);
    float pixel = 1.0 / max(ubuf.resolution.y, 1.0);
    if (uv.y < top)
        col = mix(col, barColour * shade, inside);
    float cap = 1.0 - smoothstep(0.0, 3.0 * pixel, abs(uv.y - top - 3.0 * pixel));
    col = mix(col, vec3(1.0, 0.95, 0.85), cap * inside * (0.35 + 0.65 * level));

    col += vec3(0.45, 0.25, 0.7) * clamp(ubuf.amplitude, 0.0, 1.0) * exp(-uv.y * 5.0);
    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
