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

float hash(vec2 p)
{
    return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453);
}

// A triangulated mesh that will not hold still: the bass heaves it, the mids
// ripple it, the highs tear rows sideways and flash its faces; some cells have
// their diagonal flipped and some are holes.
void main()
{
    float aspect = ubuf.resolution.x / max(ubuf.resolution.y, 1.0);
    const float scale = 7.0;
    vec2 p = (v_uv - 0.5) * vec2(aspect, 1.0) * scale;
    float t = ubuf.time;
    float amp = clamp(ubuf.amplitude, 0.0, 1.0);
    float bass = bassLevel();
    float mid = midLevel();
    float high = highLevel();

    // Rows torn sideways, more often with more highs.
    float row = floor(v_uv.y * 28.0);
    float tick = floor(t * 8.0);
    float tear = step(0.97 - 0.35 * high, hash(vec2(row, tick)));
    p.x += tear * (hash(vec2(tick, row)) - 0.5) * 2.5;

    vec2 w = p;
    w += (0.25 + 1.1 * bass) * vec2(sin(p.y * 0.9 + t * 0.7), cos(p.x * 0.8 - t * 0.5));
    w += (0.1 + 0.6 * mid) * vec2(sin(p.x * 2.3 + p.y * 1.7 + t * 1.9), cos(p.y * 2.1 - p.x * 1.3 + t * 1.3));

    vec2 cell = floor(w);
    vec2 f = fract(w);
    float kind = hash(cell);
    bool hole = kind < 0.08;
    bool flipped = kind > 0.8;
    float diagonal = flipped ? abs(f.x + f.y - 1.0) : abs(f.x - f.y);
    float edge = min(min(min(f.x, 1.0 - f.x), min(f.y, 1.0 - f.y)), diagonal * 0.7071);

    float pixel = scale * 1.4 / max(ubuf.resolution.y, 1.0);
    float line = 1.0 - smoothstep(pixel, pixel * 2.5, edge);

    vec3 col = mix(vec3(0.05, 0.02, 0.09), vec3(0.02, 0.03, 0.07), v_uv.y);
    if (!hole) {
        // Each face lights with its own band.
        float upper = (flipped ? f.x + f.y > 1.0 : f.x > f.y) ? 1.0 : 0.0;
        float id = hash(cell + vec2(upper * 17.0, 3.0));
        vec3 face = 0.5 + 0.5 * cos(6.28318 * (id + vec3(0.0, 0.33, 0.67)));
        col += face * band(id * 63.0) * (0.15 + 0.6 * high) + face * 0.04;
        col += vec3(0.2, 0.95, 1.0) * line * (0.3 + 1.0 * amp);
    } else {
        col += vec3(1.0, 0.2, 0.3) * line * (0.2 + 0.8 * amp);
    }
    col += vec3(0.9, 0.3, 1.0) * tear * 0.12 * (0.3 + amp);

    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
