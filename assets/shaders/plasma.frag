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

// Flowing plasma: sums of waves whose colours cycle; loudness lights it up,
// the bass bends it and the highs shift its hues.
void main()
{
    float aspect = ubuf.resolution.x / max(ubuf.resolution.y, 1.0);
    vec2 p = (v_uv - 0.5) * vec2(aspect, 1.0) * 3.0;
    float t = ubuf.time;
    float amp = clamp(ubuf.amplitude, 0.0, 1.0);
    float bass = bassLevel();
    float mid = midLevel();
    float high = highLevel();

    vec2 q = p + (0.15 + 0.5 * bass) * vec2(sin(t * 1.3 + p.y * 2.0), cos(t * 1.1 + p.x * 2.0));
    float v = sin(q.x * 1.7 + t)
        + sin(q.y * 1.3 - t * 0.8)
        + sin((q.x + q.y) * 1.1 + t * 0.6)
        + sin(length(q + 1.5 * vec2(sin(t * 0.5), cos(t * 0.3))) * 2.5 - t * 1.2);
    v *= 0.25;

    vec3 col = 0.5 + 0.5 * cos(6.28318 * (v * 0.8 + vec3(0.0, 0.33, 0.67) + high * 0.3 + t * 0.05));
    col *= 0.3 + 0.8 * amp + 0.3 * mid;
    col += (0.1 + 0.5 * amp) * pow(1.0 - abs(v), 12.0) * vec3(1.0, 0.9, 0.8);
    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
