"""Every rate, frequency and duration option of every command takes SI prefixes and units as
the parser reads them (2.4M, 433.92MHz, -250k, 100ms), to the value in Hz or seconds."""

import pytest

from kvaro.cli import build_parser

MEASUREMENTS = [
    ["psd", "f"],
    ["spectrogram", "f"],
    ["detect", "f", "--ref", "r.npy"],
    ["ber", "f", "--truth", "t.npy"],
    ["agc", "f", "--out", "o"],
]


def parsed(argv):
    parser, _ = build_parser(argv)
    return parser.parse_args(argv)


@pytest.mark.parametrize("command", MEASUREMENTS, ids=lambda c: c[0])
@pytest.mark.parametrize(
    "option, text, dest, value",
    [
        ("--rate", "2.4M", "rate", 2.4e6),
        ("--rate", "250kHz", "rate", 250e3),
        ("--center", "433.92MHz", "center", 433.92e6),
        ("--center", "-1.5G", "center", -1.5e9),
        ("--start", "100ms", "start", 0.1),
        ("--duration", "2.5", "duration", 2.5),
        ("--duration", "20us", "duration", 20e-6),
        ("--checkpoint-every", "500ms", "checkpoint_every", 0.5),
        ("--count", "2.4M", "count", 2_400_000),
        ("--samples", "1e6", "count", 1_000_000),
        ("--first", "10k", "first", 10_000),
    ],
)
def test_measurement_options_take_si_prefixes(command, option, text, dest, value):
    assert getattr(parsed([*command, f"{option}={text}"]), dest) == pytest.approx(value, rel=1e-12)


@pytest.mark.parametrize(
    "argv, dest, value",
    [
        (["synth", "o", "--rate", "2.4M"], "rate_hz", 2.4e6),
        (["synth", "o", "--center", "868.3MHz"], "center_hz", 868.3e6),
        (["synth", "o", "--duration", "100ms"], "duration_s", 0.1),
        (["synth", "o", "--step-at", "30ms"], "step_s", 0.03),
        (["synth", "o", "--tone=-250k:-20", "--tone=1.5kHz:-30"], "tones", [-250e3, -20.0, 1.5e3, -30.0]),
        (["psd", "f", "--every", "250ms"], "every", 0.25),
        (["campaign", "spectrum", "f", "--rate", "1M"], "rate", 1e6),
    ],
)
def test_other_options_take_si_prefixes(argv, dest, value):
    got = getattr(parsed(argv), dest)
    flat = [v for pair in got for v in pair] if dest == "tones" else got
    assert flat == pytest.approx(value, rel=1e-12)


@pytest.mark.parametrize(
    "argv, words",
    [
        (["psd", "f", "--rate", "2.4m"], "--rate"),  # milli-hertz is no sample rate anyone means
        (["psd", "f", "--duration", "1M"], "--duration"),
        (["psd", "f", "--start", "-1"], "--start"),
        (["synth", "o", "--duration", "0"], "--duration"),
        (["psd", "f", "--count", "1.5"], "not a whole number of samples"),
        (["psd", "f", "--count", "0"], "must be at least 1"),
    ],
)
def test_what_a_prefix_cannot_mean_is_refused(argv, words, capsys):
    with pytest.raises(SystemExit) as stop:
        parsed(argv)
    assert stop.value.code == 2 and words in capsys.readouterr().err
