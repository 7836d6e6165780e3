#pragma once

// 64 logarithmic band levels in [0, 1] from the newest 1024 mono samples, for
// the visualizer. A plain value used on the engine thread only; it does no
// smoothing (the visualizer smooths per frame).
struct SpectrumAnalyzer
{
    static constexpr int ringSize = 1024;
    static constexpr int bandCount = 64;
    static constexpr int analysisInterval = 4096; // new samples between analyses

    float ring[ringSize] = {};
    int writePos = 0; // next sample to write; the oldest once the ring is full
    int filled = 0;
    int sinceAnalysis = 0;
    float bands[bandCount] = {};

    // Stores one sample; runs an analysis when one is due and returns true then.
    bool feed(float sample, int sampleRate);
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
