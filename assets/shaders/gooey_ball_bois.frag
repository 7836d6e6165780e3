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

// Seven blobs that wander, merge and split, each swelling with its own part
// of the spectrum and looking about with two eyes; the loudness brightens
// them.
void main()
{
    float aspect = ubuf.resolution.x / max(ubuf.resolution.y, 1.0);
    vec2 p = (v_uv - 0.5) * vec2(aspect, 1.0) * 2.0;
    float t = ubuf.time;
    float amp = clamp(ubuf.amplitude, 0.0, 1.0);

    float field = 0.0;
    vec2 gradient = vec2(0.0);
    vec3 tint = vec3(0.0);
    float eyes = 0.0;
    float pupils = 0.0;
    for (int i = 0; i < 7; ++i) {
        float k = float(i);
        vec2 centre = vec2(sin(t * (0.45 + 0.13 * k) + k * 1.7) * 0.7 * aspect,
                           cos(t * (0.38 + 0.11 * k) + k * 2.3) * 0.62);
        float radius = 0.13 + 0.24 * band(k * 9.0 + 3.0) + 0.05 * amp;
        vec2 d = p - centre;
        float dd = dot(d, d) + 1e-4;
        float share = radius * radius / dd;
        field += share;
        gradient += -2.0 * radius * radius * d / (dd * dd);
        tint += share * (0.5 + 0.5 * cos(6.28318 * (k / 7.0 + vec3(0.0, 0.33, 0.67))));

        // The eyes sit well inside the ball; elsewhere they cost nothing.
        if (dd < 0.5 * radius * radius) {
            vec2 look = 0.06 * radius * vec2(cos(t * 1.1 + k), sin(t * 1.4 + k * 2.0));
            vec2 eye = vec2(abs(d.x) - 0.32 * radius, d.y - 0.22 * radius);
            float eyeSize = 0.16 * radius;
            eyes = max(eyes, 1.0 - smoothstep(eyeSize * 0.85, eyeSize, length(eye)));
            vec2 pupil = vec2(d.x - sign(d.x) * 0.32 * radius, d.y - 0.22 * radius) - look;
            pupils = max(pupils, 1.0 - smoothstep(eyeSize * 0.4, eyeSize * 0.5, length(pupil)));
        }
    }
    tint /= max(field, 1e-4);

    vec3 col = mix(vec3(0.02, 0.07, 0.08), vec3(0.04, 0.03, 0.1), v_uv.y);
    col += vec3(0.05, 0.12, 0.12) * smoothstep(0.3, 1.0, field) * (0.5 + amp);

    float inside = smoothstep(0.95, 1.05, field);
    vec3 normal = normalize(vec3(-gradient * 0.08, 1.0));
    vec3 light = normalize(vec3(-0.5, 0.6, 0.8));
    float diffuse = max(dot(normal, light), 0.0);
    float shine = pow(max(dot(reflect(-light, normal), vec3(0.0, 0.0, 1.0)), 0.0), 24.0);
    vec3 blob = tint * (0.35 + 0.65 * diffuse) * (0.45 + 0.75 * amp) + shine * (0.25 + 0.5 * amp);
    blob = mix(blob, vec3(0.95), eyes);
    blob = mix(blob, vec3(0.02), pupils * eyes);
    col = mix(col, blob, inside);

    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
