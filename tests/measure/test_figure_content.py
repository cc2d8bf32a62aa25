"""What the figures hold: colour ranges, labelled axes, the band shaded only for one emitter, every
AGC excursion drawn, legends outside the data and one title per figure."""

import numpy as np
import pytest

from kvaro import measure

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

RATE = 1.0e6


def noise(rng, n, power=1e-4):
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(power / 2)).astype(np.complex64)


def test_spectrogram_colours_run_from_the_floor_less_10_db_to_the_peak_unless_given(rng):
    x = noise(rng, 200_000)
    x[50_000:60_000] += 0.1
    sg = measure.spectrogram(x, nfft=256, rate=RATE)
    fig, ax = plt.subplots()
    sg.plot(ax)
    assert ax.images[0].get_clim() == pytest.approx((np.median(sg.db) - 10, np.max(sg.db)))
    assert "RBW" in ax.images[0].colorbar.ax.get_ylabel()
    sg.plot(ax, vmin=-90.0, vmax=-20.0, boxes=[(0.05, 0.06, -1e3, 1e3, "b")], boundaries=[0.1])
    assert ax.images[1].get_clim() == (-90.0, -20.0)
    assert len(ax.patches) == 1 and any(line.get_ydata()[0] == 0.1 for line in ax.lines)
    plt.close(fig)


@pytest.mark.parametrize("two_carriers, shaded", [(True, False), (False, True)])
def test_the_occupied_band_is_shaded_only_for_one_emitter(rng, two_carriers, shaded):
    n = 1 << 17
    t = np.arange(n)
    if two_carriers:
        x = noise(rng, n) + 0.1 * np.exp(2j * np.pi * (-0.3) * t) + 0.1 * np.exp(2j * np.pi * 0.3 * t)
    else:
        w = np.fft.fft(noise(rng, n, 1.0))
        w[np.abs(np.fft.fftfreq(n)) > 0.1] = 0
        x = noise(rng, n) + np.fft.ifft(w)
    sp = measure.spectrum(x.astype(np.complex64), nfft=1024, rate=RATE)
    fig, ax = plt.subplots()
    sp.plot(ax)
    assert (len(ax.patches) == 1) == shaded
    fig.canvas.draw()
    assert ax.get_legend().get_window_extent().x0 >= ax.get_window_extent().x1  # outside the data
    sp.plot(ax, density=True)
    assert "dBFS/Hz" in ax.get_ylabel()
    plt.close(fig)


def test_agc_gain_and_level_on_two_axes_with_the_target_and_every_burst(rng):
    x = noise(rng, 400_000, 1e-3)
    x[200_000:200_200] *= 100  # a burst shorter than a plotted point
    r = measure.agc(x, ref_db=-12.0, trace_decim=1, rate=RATE)
    fig, ax = plt.subplots()
    ax = r.plot(ax)
    right = [a for a in fig.axes if a is not ax and a.bbox.bounds == ax.bbox.bounds][0]
    assert "gain (dB)" in ax.get_ylabel() and "dBFS" in right.get_ylabel()
    assert any(np.allclose(line.get_ydata(), -12.0) for line in right.lines)
    drawn = max(np.max(line.get_ydata()) for line in right.lines if not np.allclose(line.get_ydata(), -12.0))
    assert drawn == pytest.approx(float(np.max(r.level_db)))
    plt.close(fig)


def test_a_one_panel_figure_has_one_title(rng, tmp_path, monkeypatch):
    from kvaro.measure import _plot

    seen = []
    monkeypatch.setattr(plt, "close", lambda fig: seen.append(fig))
    sp = measure.spectrum(noise(rng, 1 << 14), nfft=256, rate=RATE)
    _plot.Figures(None).save(str(tmp_path / "s.png"), "rec: spectrum", [sp.plot])
    (fig,) = seen
    assert fig.axes[0].get_title() == "" and fig._suptitle.get_text().startswith("rec: spectrum\nspectrum: ")


def test_error_rates_are_drawn_at_the_estimate_shown_with_fer_and_their_intervals():
    from kvaro.measure import Rate
    from kvaro.measure._plot import plot_error_rates

    rates = [
        ("SER", Rate(6 / 20480, 1e-4, 6e-4, 0.95, 6, 20480)),
        ("BER", Rate(19 / 20479, 5e-4, 1.5e-3, 0.95, 20, 20480, "(r-1)/(N-1)")),
        ("FER", Rate(3 / 40, 0.02, 0.2, 0.95, 3, 40)),
    ]
    fig, ax = plt.subplots()
    plot_error_rates(ax, 4, 9.0, rates, 0.95, frame_symbols=512)
    points = {c.get_label(): c for c in ax.containers}
    for name, rate in rates:
        (label,) = [k for k in points if k.startswith(f"{name} measured ({rate.estimator})")]
        line, caps, bars = points[label]
        assert line.get_ydata()[0] == pytest.approx(rate.p_hat)
        segment = bars[0].get_segments()[0]
        assert (segment[0][1], segment[1][1]) == pytest.approx((rate.lo, rate.hi))
    assert any("FER theory" in line.get_label() for line in ax.lines)
    plt.close(fig)
