#version 440

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    float time;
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

// A turning logarithmic spiral of five arms; each direction takes its
// brightness from one band, and the whole spectrum widens and lights the arms.
void main()
{
    vec2 p = v_uv * 2.0 - 1.0;
    float t = ubuf.time;
    float r = length(p);
    float angle = atan(p.y, p.x);
    float turn = angle / 6.28318 + 0.5;

    float bass = bassLevel();
    float energy = (bass + midLevel() + highLevel()) / 3.0;
    // Mirror the angle so the band ring joins up without a seam.
    float position = abs(turn * 2.0 - 1.0) * 63.0;
    float here = mix(band(position), band(position + 1.0), fract(position));

    float wave = sin(5.0 * angle + 7.0 * log(r + 0.03) - t * 2.0);
    float arms = pow(0.5 + 0.5 * wave, 3.0 - 2.2 * energy);
    float fade = 1.0 - smoothstep(0.1, 1.5, r);

    vec3 tint = 0.5 + 0.5 * cos(6.28318 * (r * 0.6 - t * 0.07 + turn + vec3(0.0, 0.3, 0.6)));
    vec3 col = tint * arms * fade * (0.3 + 1.1 * energy + 0.7 * here);
    col += vec3(1.0, 0.8, 0.6) * exp(-r * 7.0) * (0.15 + 1.2 * bass);
    fragColor = vec4(clamp(col, 0.0, 1.0), 1.0);
}
