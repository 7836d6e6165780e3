/*
 * Checks the spectrum analyzer from its raw transform up to finished band levels. The transform
 * and the mapping from bands to bins are tested on their own first, since the tone and noise tests
 * judge levels by them. Most level tests push a generated sine through feed() and wait for it to
 * report an analysis; the noise and non-finite tests fill the ring directly and call analyze().
 * Sample counters are passed along so that a tone keeps its phase across several runs.
 */
#include "playback/bandanalyzer.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <complex>
#include <limits>

namespace {

// Serves as ring length and transform size alike, so bin k lies at k * rate / N Hz and bin N / 2
// is the Nyquist bin.
constexpr int N = SpectrumAnalyzer::ringSize;

// The phase is worked out in double from the absolute sample index and only the result is narrowed
// to float, so long runs gather no rounding drift.
float tone(double hz, int rate, long i, double amplitude = 0.5)
{
    return float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate));
}

// Feeds samples until an analysis runs; returns how many were fed.
int feedUntilAnalysis(SpectrumAnalyzer& a, double hz, int rate, long* t)
{
    // The cap of ten intervals keeps an analyzer that never triggers from hanging the test; the -1
    // then fails the caller's comparison. t advances for every sample fed, so the next call
    // continues the same wave.
    for (int fed = 1; fed <= 10 * SpectrumAnalyzer::analysisInterval; ++fed) {
        if (a.feed(tone(hz, rate, (*t)++), rate))
            return fed;
    }
    return -1;
}

// Ties go to the lowest band, and an all-zero spectrum gives band 0, so callers also check the
// level itself.
int loudestBand(const SpectrumAnalyzer& a)
{
    int best = 0;
    for (int k = 1; k < SpectrumAnalyzer::bandCount; ++k) {
        if (a.bands[k] > a.bands[best])
            best = k;
    }
    return best;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name without the suffix.
class TestSpectrumAnalyzer : public QObject
{
    Q_OBJECT

private slots:
    void transformMatchesNaiveDft();
    void bandBins_data();
    void bandBins();
    void bandTablesCoverTheSpectrum_data();
    void bandTablesCoverTheSpectrum();
    void toneLandsInItsBand_data();
    void toneLandsInItsBand();
    void whiteNoiseIsLevelAcrossBands();
    void triggerAfterFullRingAndEvery4096();
    void silenceGivesZeros();
    void nonFiniteSamplesNeverGiveNan();
};

void TestSpectrumAnalyzer::transformMatchesNaiveDft()
{
    // A fixed seed repeats the same input on every run, so a failing bin can be reproduced.
    QRandomGenerator rng(7);
    SpectrumAnalyzer::Complex x[N];
    std::complex<double> input[N];
    // Both parts are random because a real signal has a mirrored spectrum: a flipped exponent
    // sign, which swaps bins k and N - k, would then leave the magnitudes unchanged. The reference
    // gets the already rounded floats, so input rounding adds no difference.
    for (int i = 0; i < N; ++i) {
        const float re = float(rng.generateDouble() * 2.0 - 1.0);
        const float im = float(rng.generateDouble() * 2.0 - 1.0);
        x[i] = { re, im };
        input[i] = { re, im };
    }
    // Works in place and overwrites x, which is why input holds a second copy.
    SpectrumAnalyzer::transform(x);

    double worst = 0.0;
    for (int k = 0; k < N; ++k) {
        std::complex<double> sum = 0.0;
        for (int n = 0; n < N; ++n)
            sum += input[n] * std::polar(1.0, -2.0 * M_PI * double(k) * double(n) / N);
        // Only magnitudes are used; compare them, and the value itself for one sign convention.
        const double magDiff = std::abs(std::abs(sum) - std::hypot(double(x[k].re), double(x[k].im)));
        worst = std::max(worst, magDiff);
        QVERIFY2(std::abs(sum - std::complex<double>(x[k].re, x[k].im)) < 1e-2,
                 qPrintable(QStringLiteral("bin %1").arg(k)));
    }
    // Magnitudes around sqrt(N) ~ 32: single precision keeps them within a few thousandths.
    QVERIFY2(worst < 1e-2, qPrintable(QString::number(worst)));
}

void TestSpectrumAnalyzer::bandBins_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("band");
    QTest::addColumn<int>("lo");
    QTest::addColumn<int>("hi");

    // hi is exclusive, so 1 and 2 mean bin 1 alone. At 48 kHz a bin is 48000 / 1024 = 46.875 Hz
    // wide, and the lowest bands are narrower than that, so several share one bin.
    for (int k = 0; k <= 8; ++k)
        QTest::addRow("48 kHz band %d reads bin 1 alone", k) << 48000 << k << 1 << 2;
    QTest::newRow("48 kHz band 9 moves past bin 1") << 48000 << 9 << 2 << 3;
    QTest::newRow("48 kHz band 24 reads bin 9") << 48000 << 24 << 9 << 10;
    QTest::newRow("48 kHz band 32 reads bins 20-22") << 48000 << 32 << 20 << 23;
    QTest::newRow("48 kHz band 48 reads bins 103-113") << 48000 << 48 << 103 << 114;
    QTest::newRow("48 kHz band 63 reads bins 463-511, never Nyquist") << 48000 << 63 << 463 << 512;
    // Bins are about 43 Hz wide here, and bin 1 is left one band sooner than at 48 kHz: at band 8
    // instead of 9.
    for (int k = 0; k <= 7; ++k)
        QTest::addRow("44.1 kHz band %d reads bin 1 alone", k) << 44100 << k << 1 << 2;
    QTest::newRow("44.1 kHz band 8 moves past bin 1") << 44100 << 8 << 2 << 3;
    QTest::newRow("44.1 kHz band 63 ends below Nyquist") << 44100 << 63 << 463 << 512;
}

void TestSpectrumAnalyzer::bandBins()
{
    QFETCH(int, rate);
    QFETCH(int, band);
    QFETCH(int, lo);
    QFETCH(int, hi);
    // No row expects -1, so an output that bandBins() leaves unwritten fails the comparison.
    int l = -1;
    int h = -1;
    SpectrumAnalyzer::bandBins(rate, band, &l, &h);
    QCOMPARE(l, lo);
    QCOMPARE(h, hi);
}

void TestSpectrumAnalyzer::bandTablesCoverTheSpectrum_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("48 kHz") << 48000;
    QTest::newRow("44.1 kHz") << 44100;
    QTest::newRow("96 kHz") << 96000;
    QTest::newRow("8 kHz") << 8000;
}

void TestSpectrumAnalyzer::bandTablesCoverTheSpectrum()
{
    QFETCH(int, rate);
    int prevLo = 0;
    int prevHi = 0;
    SpectrumAnalyzer::bandBins(rate, 0, &prevLo, &prevHi);
    // Bin 0 holds the constant offset of the signal and must stay out of every band.
    QVERIFY(prevLo >= 1);
    for (int k = 1; k < SpectrumAnalyzer::bandCount; ++k) {
        int lo = 0;
        int hi = 0;
        SpectrumAnalyzer::bandBins(rate, k, &lo, &hi);
        // Each band needs at least one bin, or its mean would have nothing to divide by. With hi
        // exclusive, hi == N / 2 still leaves the Nyquist bin out.
        QVERIFY2(lo >= 1 && hi > lo && hi <= N / 2, qPrintable(QStringLiteral("band %1: %2..%3").arg(k).arg(lo).arg(hi)));
        // Equal edges are allowed because neighbouring low bands may read the same bin.
        QVERIFY(lo >= prevLo && hi >= prevHi);
        // Consecutive bands leave no bin out once they stop sharing bin 1.
        QVERIFY(lo <= prevHi);
        prevLo = lo;
        prevHi = hi;
    }
    // The last band has to reach bin N / 2 - 1, so no bins are dropped at the top.
    QCOMPARE(prevHi, N / 2);
}

void TestSpectrumAnalyzer::toneLandsInItsBand_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("hz");
    QTest::newRow("1 kHz at 48 kHz") << 48000 << 1000.0;
    QTest::newRow("1 kHz at 44.1 kHz") << 44100 << 1000.0;
    QTest::newRow("5 kHz at 48 kHz") << 48000 << 5000.0;
    QTest::newRow("200 Hz at 48 kHz") << 48000 << 200.0;
}

void TestSpectrumAnalyzer::toneLandsInItsBand()
{
    QFETCH(int, rate);
    QFETCH(double, hz);
    SpectrumAnalyzer a;
    long t = 0;
    QCOMPARE(feedUntilAnalysis(a, hz, rate, &t), SpectrumAnalyzer::analysisInterval);

    const int peak = loudestBand(a);
    int lo = 0;
    int hi = 0;
    SpectrumAnalyzer::bandBins(rate, peak, &lo, &hi);
    // Usually fractional: 1000 * 1024 / 48000 = 21.33. Such a tone spreads over neighbouring bins,
    // hence the margin of one bin on either side below; a band reading bins 20 to 22 passes.
    const double bin = hz * N / rate;
    QVERIFY2(lo <= bin + 1 && bin - 1 < hi,
             qPrintable(QStringLiteral("peak band %1 reads %2..%3, tone at bin %4").arg(peak).arg(lo).arg(hi).arg(bin)));
    QVERIFY(a.bands[peak] > 0.5f);
    // Far from the tone the bands stay near zero.
    for (int k = 0; k < SpectrumAnalyzer::bandCount; ++k) {
        SpectrumAnalyzer::bandBins(rate, k, &lo, &hi);
        // For 5 kHz at 48 kHz the tone is at bin 106.67, so bands starting above 217.3 or ending
        // below 49.3 are checked. For 200 Hz the lower limit is negative and only higher bands
        // count.
        if (lo > bin * 2 + 4 || hi < bin / 2 - 4)
            QVERIFY2(a.bands[k] < 0.25f * a.bands[peak], qPrintable(QStringLiteral("band %1: %2").arg(k).arg(a.bands[k])));
    }
}

// A band's level is the mean of its bins: white noise, the same power in
// every bin, reads alike in a narrow low band and a wide high one. A sum would
// pin the wide bands at the top of the scale.
void TestSpectrumAnalyzer::whiteNoiseIsLevelAcrossBands()
{
    QRandomGenerator rng(11);
    SpectrumAnalyzer a;
    for (int i = 0; i < N; ++i)
        a.ring[i] = float(rng.bounded(1.0) - 0.5);
    // Writing to the ring directly bypasses the count that feed() keeps, so it is set by hand.
    a.filled = N;
    a.analyze(48000);

    const int half = SpectrumAnalyzer::bandCount / 2;
    double lower = 0.0;
    double upper = 0.0;
    for (int k = 0; k < SpectrumAnalyzer::bandCount; ++k) {
        // A band near the top of the scale could be clipped, which would hide a difference between
        // narrow and wide bands.
        QVERIFY2(a.bands[k] < 0.9f, qPrintable(QStringLiteral("band %1: %2").arg(k).arg(a.bands[k])));
        (k < half ? lower : upper) += a.bands[k];
    }
    lower /= half;
    upper /= SpectrumAnalyzer::bandCount - half;
    // The floor comes before the ratio check, which would say little about two levels close to
    // zero.
    QVERIFY2(lower > 0.05 && upper > 0.05, qPrintable(QStringLiteral("%1 / %2").arg(lower).arg(upper)));
    QVERIFY2(upper < 2.0 * lower && lower < 2.0 * upper, qPrintable(QStringLiteral("%1 / %2").arg(lower).arg(upper)));
}

void TestSpectrumAnalyzer::triggerAfterFullRingAndEvery4096()
{
    SpectrumAnalyzer a;
    long t = 0;
    // Feeds one sample less than an interval; none of these calls may report an analysis, although
    // the ring fills long before.
    for (int i = 1; i < SpectrumAnalyzer::analysisInterval; ++i)
        QVERIFY2(!a.feed(tone(1000, 48000, t++), 48000), qPrintable(QString::number(i)));
    // The count stops at the ring size even though almost four times as many samples went in.
    QCOMPARE(a.filled, N);
    QVERIFY(a.feed(tone(1000, 48000, t++), 48000));
    QCOMPARE(a.sinceAnalysis, 0);
    QCOMPARE(feedUntilAnalysis(a, 1000, 48000, &t), SpectrumAnalyzer::analysisInterval);

    // After a reset the ring is full again after 1024 samples, yet the next
    // analysis waits for 4096 new ones; bands and ring are cleared.
    a.reset();
    QCOMPARE(a.filled, 0);
    QCOMPARE(a.writePos, 0);
    for (int k = 0; k < SpectrumAnalyzer::bandCount; ++k)
        QCOMPARE(a.bands[k], 0.0f);
    for (int i = 0; i < N; ++i)
        QCOMPARE(a.ring[i], 0.0f);
    QCOMPARE(feedUntilAnalysis(a, 1000, 48000, &t), SpectrumAnalyzer::analysisInterval);

    // A rate with a Nyquist frequency of 40 Hz or less leaves every band at 0.
    a.analyze(80);
    for (int k = 0; k < SpectrumAnalyzer::bandCount; ++k)
        QCOMPARE(a.bands[k], 0.0f);
}

void TestSpectrumAnalyzer::silenceGivesZeros()
{
    SpectrumAnalyzer a;
    long t = 0;
    feedUntilAnalysis(a, 1000, 48000, &t);
    // Confirms that there is a level to lose; otherwise the zeros below would prove nothing.
    QVERIFY(a.bands[loudestBand(a)] > 0.5f);
    // The interval is longer than the ring, so by the next analysis silence has overwritten every
    // tone sample.
    for (int i = 1; i < SpectrumAnalyzer::analysisInterval; ++i)
        QVERIFY(!a.feed(0.0f, 48000));
    QVERIFY(a.feed(0.0f, 48000));
    for (int k = 0; k < SpectrumAnalyzer::bandCount; ++k)
        QCOMPARE(a.bands[k], 0.0f);
}

void TestSpectrumAnalyzer::nonFiniteSamplesNeverGiveNan()
{
    // The largest float is finite itself, but squaring or adding such values overflows to
    // infinity.
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max() };
    for (float b : bad) {
        SpectrumAnalyzer a;
        long t = 0;
        // Places the bad value at indices 50, 150 and so on up to 950, ten in a full ring, among
        // ordinary tone samples.
        for (int i = 0; i < N; ++i)
            a.ring[i] = (i % 100 == 50) ? b : tone(1000, 48000, t++);
        a.filled = N;
        a.analyze(48000);
        // NaN fails both comparisons, so this range check catches it without a separate test.
        for (int k = 0; k < SpectrumAnalyzer::bandCount; ++k)
            QVERIFY2(a.bands[k] >= 0.0f && a.bands[k] <= 1.0f,
                     qPrintable(QStringLiteral("input %1, band %2: %3").arg(b).arg(k).arg(a.bands[k])));
    }
}

// Runs with a core application only, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestSpectrumAnalyzer)
#include "tst_bandanalyzer.moc"
