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

// An endless corridor of damp yellow wallpaper and humming ceiling lights,
// walked at a steady pace. The loudness drives the lights, the bass the pink
// neon along the seams, the mids tint the wallpaper, and a pink haze waits at
// the far end.
void main()
{
    float aspect = ubuf.resolution.x / max(ubuf.resolution.y, 1.0);
    vec2 p = (v_uv - 0.5) * vec2(aspect, 1.0) * 2.0;
    float t = ubuf.time;
    float amp = clamp(ubuf.amplitude, 0.0, 1.0);
    float bass = bassLevel();
    float mid = midLevel();

    const float halfWidth = 1.3;
    const float halfHeight = 1.0;
    float toSide = halfWidth / max(abs(p.x), 1e-3);
    float toFlat = halfHeight / max(abs(p.y), 1e-3);
    bool side = toSide < toFlat;
    float z = min(min(toSide, toFlat), 60.0);
    float along = z + t * 1.5;
    float across = side ? p.y * z : p.x * z;

    vec3 col;
    float seam;
    if (side) {
        vec3 paper = mix(vec3(0.78, 0.7, 0.38), vec3(0.85, 0.45, 0.6), 0.6 * mid);
        paper *= 0.85 + 0.15 * sin(along * 9.0);
        // Now and then a dark doorway.
        float cell = floor(along / 3.0);
        float inDoor = step(0.6, hash(vec2(cell, sign(p.x))))
            * step(0.3, fract(along / 3.0)) * step(fract(along / 3.0), 0.62) * step(across, 0.45);
        col = mix(paper, vec3(0.05, 0.04, 0.02), inDoor);
        seam = halfHeight - abs(across);
    } else if (p.y > 0.0) {
        // Ceiling tiles with a light panel every two steps.
        vec2 tile = fract(vec2(along, across) * 1.0);
        float grid = step(0.94, max(tile.x, tile.y));
        float cell = floor(along / 2.0);
        float flicker = 0.85 + 0.15 * step(0.3, hash(vec2(cell, floor(t * 12.0))));
        float panel = step(0.2, fract(along / 2.0)) * step(fract(along / 2.0), 0.5) * step(abs(across), 0.35);
        col = vec3(0.62, 0.6, 0.5) * (1.0 - 0.3 * grid);
        col = mix(col, vec3(1.0, 0.98, 0.85) * (0.55 + 0.9 * amp) * flicker, panel);
        seam = halfWidth - abs(across);
    } else {
        // Damp carpet.
        float fibre = hash(floor(vec2(along, across) * 24.0));
        col = vec3(0.45, 0.38, 0.2) * (0.8 + 0.2 * fibre);
        seam = halfWidth - abs(across);
    }

    // The lights fill the corridor; the far end fades into the dark.
    float lit = 0.35 + 0.25 * (0.5 + 0.5 * cos(along * 3.14159)) + 0.8 * amp;
    col *= lit * exp(-z * 0.09);

    vec3 pink = vec3(1.0, 0.2, 0.65);
    col += pink * (0.15 + 1.3 * bass) * exp(-seam * 14.0 / max(z * 0.15, 1.0)) * exp(-z * 0.05);
    col += pink * (0.08 + 0.6 * amp) * exp(-length(p) * 5.0);

    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
