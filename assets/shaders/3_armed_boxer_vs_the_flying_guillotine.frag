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

float segmentDistance(vec2 p, vec2 a, vec2 b)
{
    vec2 pa = p - a;
    vec2 ba = b - a;
    float h = clamp(dot(pa, ba) / dot(ba, ba), 0.0, 1.0);
    return length(pa - ba * h);
}

// A three-armed fighter turns in the middle, each arm punching out with its
// part of the spectrum (lows, mids, highs), while a toothed blade on a chain
// circles it, spinning and glinting with the highs.
void main()
{
    float aspect = ubuf.resolution.x / max(ubuf.resolution.y, 1.0);
    vec2 p = (v_uv - 0.5) * vec2(aspect, 1.0) * 2.0;
    float t = ubuf.time;
    float amp = clamp(ubuf.amplitude, 0.0, 1.0);
    float levels[3];
    levels[0] = bassLevel();
    levels[1] = midLevel();
    levels[2] = highLevel();

    // Dojo backdrop: dark red with streaks that sweep around the centre.
    float r = length(p);
    float angle = atan(p.y, p.x);
    vec3 col = mix(vec3(0.16, 0.03, 0.03), vec3(0.03, 0.01, 0.02), clamp(r * 0.7, 0.0, 1.0));
    col += vec3(0.12, 0.04, 0.02) * pow(0.5 + 0.5 * sin(angle * 14.0 + t * 0.8), 6.0) * (0.3 + amp);

    // The fighter: body, three arms, three fists.
    float body = length(p) - (0.16 + 0.04 * amp);
    float arms = 1e3;
    float fists = 1e3;
    for (int i = 0; i < 3; ++i) {
        float a = t * 0.7 + float(i) * 2.0944;
        vec2 dir = vec2(cos(a), sin(a));
        float reach = 0.22 + 0.55 * levels[i] + 0.15 * amp;
        vec2 elbow = dir * reach * 0.55 + vec2(-dir.y, dir.x) * 0.06 * sin(t * 3.0 + float(i));
        vec2 fist = dir * reach;
        arms = min(arms, min(segmentDistance(p, vec2(0.0), elbow), segmentDistance(p, elbow, fist)) - 0.045);
        fists = min(fists, length(p - fist) - (0.07 + 0.05 * levels[i]));
    }
    float fighter = min(body, min(arms, fists));
    vec3 skin = vec3(0.95, 0.7, 0.35);
    col += skin * (0.25 + 0.9 * amp) * exp(-max(fighter, 0.0) * 18.0) * 0.6;
    col = mix(col, skin * (0.45 + 0.55 * amp), (1.0 - smoothstep(0.0, 0.01, fighter)));
    col = mix(col, vec3(1.0, 0.9, 0.75) * (0.5 + 0.5 * amp), (1.0 - smoothstep(0.0, 0.01, fists)) * 0.6);

    // The flying blade: a spinning toothed ring on an orbit, tied to the top.
    vec2 centre = vec2(0.85 * aspect * cos(t * 0.9), 0.55 * sin(t * 1.7));
    vec2 q = p - centre;
    float spin = atan(q.y, q.x) + t * 6.0;
    float teeth = 0.03 * step(0.5, fract(spin * 12.0 / 6.28318));
    float ring = abs(length(q) - (0.17 + teeth + 0.05 * levels[0])) - 0.025;
    float chain = segmentDistance(p, vec2(0.0, 1.2), centre) - 0.006;
    vec3 steel = vec3(0.6, 0.75, 0.95);
    float glint = 0.3 + 0.9 * levels[2] + 0.5 * amp;
    col += steel * glint * exp(-max(ring, 0.0) * 30.0) * 0.8;
    col = mix(col, steel * glint, (1.0 - smoothstep(0.0, 0.008, ring)));
    col = mix(col, steel * 0.5, (1.0 - smoothstep(0.0, 0.006, chain)) * 0.7);

    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
