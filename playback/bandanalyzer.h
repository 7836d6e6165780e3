#pragma once

// 64 logarithmic band levels in [0, 1] from the newest 1024 mono samples, for
// the visualizer. A plain value used on the engine thread only; it does no
// smoothing (the visualizer smooths per frame).
struct SpectrumAnalyzer
{
    static constexpr int ringSize = 1024; // a power of two: positions wrap by masking
    static constexpr int bandCount = 64;
    static constexpr int analysisInterval = 4096; // new samples between analyses

    float ring[ringSize] = {};
    int writePos = 0; // next sample to write; the oldest once the ring is full
    int filled = 0;
    int sinceAnalysis = 0;
    float bands[bandCount] = {};

    // Stores one sample; runs an analysis when one is due and returns true then.
    // Inline: it runs for every sample of every captured buffer.
    bool feed(float sample, int sampleRate)
    {
        ring[writePos] = sample;
        writePos = (writePos + 1) & (ringSize - 1);
        if (filled < ringSize)
            ++filled;
        ++sinceAnalysis;
        if (sinceAnalysis >= analysisInterval && filled == ringSize) {
            analyze(sampleRate);
            sinceAnalysis = 0;
            return true;
        }
        return false;
    }
    void analyze(int sampleRate);
    void reset();

    // FFT bins lo..hi-1 that band k reads at this rate; hi <= lo means the band reads nothing.
    static void bandBins(int sampleRate, int band, int* lo, int* hi);

    struct Complex
    {
        float re;
        float im;
    };
    // In-place radix-2 transform of ringSize elements.
    static void transform(Complex* x);
};
