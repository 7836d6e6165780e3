/*
 * Turns the ring of recent samples into band levels. analyze() copies the ring through a window,
 * runs transform() in place on that copy, then averages the magnitudes of the bins bandBins()
 * gives each band. Until the ring has filled, the copy would start with zeros, which is why feed()
 * holds the call back.
 */
#include "playback/bandanalyzer.h"

#include <cmath>
#include <utility>

namespace {

constexpr float twoPi = 6.2831855f;

// Truncates a bin position without undefined conversions: NaN and negative
// values read as 0, anything past the spectrum as its end.
int binAt(float position)
{
    if (!(position > 0.0f))
        return 0;
    if (position >= float(SpectrumAnalyzer::ringSize))
        return SpectrumAnalyzer::ringSize;
    return int(position);
}

} // namespace

void SpectrumAnalyzer::reset()
{
    writePos = 0;
    filled = 0;
    sinceAnalysis = 0;
    for (float& s : ring)
        s = 0.0f;
    for (float& b : bands)
        b = 0.0f;
}

// Band edges rise by equal ratios from 40 Hz to half the sample rate; 0.015625 is 1/64, so it must
// follow bandCount. At 48000 Hz band 0 spans about 40 to 44 Hz, positions 0.85 to 0.94: both
// truncate to 0, and the limits below make that bin 1 alone.
void SpectrumAnalyzer::bandBins(int sampleRate, int band, int* lo, int* hi)
{
    const int half = ringSize / 2;
    const float nyquist = float(sampleRate) * 0.5f;
    const float ratio = nyquist / 40.0f;
    const float lowEdge = std::pow(ratio, 0.015625f * float(band));
    const float highEdge = std::pow(ratio, 0.015625f * float(band + 1));
    int l = binAt(((lowEdge * 40.0f) / nyquist) * float(half));
    if (l <= 0)
        l = 1; // never the DC bin
    int h = binAt(((highEdge * 40.0f) / nyquist) * float(half));
    // Low bands can be narrower than a bin, so neighbours may share one.
    if (h < l + 1)
        h = l + 1;
    // Capping after the widening can leave a band empty: at 80 Hz, lo is 512 and hi drops from 513
    // to 512.
    if (h > half)
        h = half; // never the Nyquist bin
    *lo = l;
    *hi = h;
}

void SpectrumAnalyzer::transform(Complex* x)
{
    const int n = ringSize;
    // Bit-reversal reordering: j counts with its bits mirrored, so 1 pairs with 512. Testing i < j
    // swaps each pair once.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const float angle = -twoPi / float(len);
        const float stepRe = std::cos(angle);
        const float stepIm = std::sin(angle);
        const int halfLen = len / 2;
        for (int start = 0; start < n; start += len) {
            float wRe = 1.0f;
            float wIm = 0.0f;
            for (int j = 0; j < halfLen; ++j) {
                const Complex u = x[start + j];
                const Complex a = x[start + j + halfLen];
                const Complex v = { a.re * wRe - a.im * wIm, a.re * wIm + a.im * wRe };
                x[start + j] = { u.re + v.re, u.im + v.im };
                x[start + j + halfLen] = { u.re - v.re, u.im - v.im };
                // wIm still needs the old wRe.
                const float nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}

void SpectrumAnalyzer::analyze(int sampleRate)
{
    Complex x[ringSize];
    for (int i = 0; i < ringSize; ++i) {
        const float w = (1.0f - std::cos(float(i) * twoPi / 1023.0f)) * 0.5f;
        // Starts at the oldest sample, keeping time order across the wrap.
        x[i] = { w * ring[(writePos + i) % ringSize], 0.0f };
    }
    transform(x);

    for (int k = 0; k < bandCount; ++k) {
        int lo = 0;
        int hi = 0;
        bandBins(sampleRate, k, &lo, &hi);
        float level = 0.0f;
        if (hi > lo) {
            float sum = 0.0f;
            for (int b = lo; b < hi; ++b)
                sum += std::sqrt(x[b].re * x[b].re + x[b].im * x[b].im);
            const float scaled = sum * 0.001953125f;
            // A mean of 0.01 gives ln(1.9) * 0.46, about 0.30.
            level = std::log(1.0f + (scaled / float(hi - lo)) * 90.0f) * 0.46f;
        }
        // Written so that a NaN level (from non-finite input) reads as 0.
        if (level >= 1.0f)
            bands[k] = 1.0f;
        else if (level > 0.0f)
            bands[k] = level;
        else
            bands[k] = 0.0f;
    }
}
