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

// A five-pointed star that swells with the bass, shedding rays whose lengths
// follow the bands around it, in a stream of sparkles that the highs set
// twinkling.
void main()
{
    float aspect = ubuf.resolution.x / max(ubuf.resolution.y, 1.0);
    vec2 p = (v_uv - 0.5) * vec2(aspect, 1.0) * 2.0;
    float t = ubuf.time;
    float amp = clamp(ubuf.amplitude, 0.0, 1.0);
    float bass = bassLevel();
    float high = highLevel();

    float r = length(p);
    float angle = atan(p.y, p.x) + t * 0.3;
    float turn = fract(angle / 6.28318);

    // Star outline in polar form: points where the triangle wave peaks.
    float point = abs(fract(turn * 5.0 + 0.25) - 0.5) * 2.0;
    float outer = 0.3 + 0.22 * bass + 0.08 * amp;
    float edge = mix(outer * 0.45, outer, pow(point, 1.6));
    float d = r - edge;

    vec3 col = mix(vec3(0.05, 0.02, 0.16), vec3(0.0, 0.0, 0.04), clamp(r * 0.6, 0.0, 1.0));

    // Rays: forty spokes, each as long as its band.
    float spokes = turn * 40.0;
    float level = band(abs(fract(spokes / 40.0) * 2.0 - 1.0) * 63.0);
    float spoke = pow(0.5 + 0.5 * cos(fract(spokes) * 6.28318), 18.0);
    vec3 rainbow = 0.5 + 0.5 * cos(6.28318 * (turn + t * 0.1 + vec3(0.0, 0.33, 0.67)));
    col += rainbow * spoke * exp(-max(d, 0.0) / (0.08 + 0.7 * level)) * (0.15 + 0.9 * level);

    // Sparkles streaming outwards in polar cells.
    vec2 polar = vec2(log(r + 0.05) * 5.0 - t * 1.5, turn * 48.0);
    vec2 cell = floor(polar);
    vec2 spot = vec2(hash(cell), hash(cell + 7.1)) * 0.6 + 0.2;
    float twinkle = 0.5 + 0.5 * sin(t * 6.0 + hash(cell + 3.3) * 40.0);
    float sparkle = exp(-length(fract(polar) - spot) * 14.0) * step(0.55, hash(cell + 1.9));
    col += vec3(1.0, 0.95, 0.8) * sparkle * twinkle * (0.15 + 1.4 * high);

    // The star itself: gold with a glowing rim.
    vec3 gold = vec3(1.0, 0.8, 0.25) * (0.5 + 0.6 * amp);
    col += rainbow * exp(-abs(d) * 25.0) * (0.3 + 0.8 * amp);
    col = mix(col, gold * (0.75 + 0.25 * (1.0 - r / max(edge, 1e-3))), 1.0 - smoothstep(0.0, 0.01, d));

    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
