"""numpy audio through the package against phaser-render, bit for bit; the forms audio
comes in; streaming in chunks; settings and the errors a caller can make."""
import os
import pickle
import re
import threading
import warnings

import numpy as np
import pytest
import soundfile

import phaser_filter
from conftest import noise, render_with_tool, run_tool, same_bits

# Long enough for several segments of the parallel render (at least 65,536 frames each).
LONG = 200_000


def corners(audio):
    """Samples beyond full scale and NaN among ordinary ones."""
    audio = audio.copy()
    audio[..., 1000:1100] *= 6.0
    audio[..., 5000] = np.nan
    audio[..., 7000] = 3e38
    audio[..., 7001] = -np.inf
    return audio


CASES = [
    # (name, audio, rate, settings)
    ("mono defaults", noise(1, 40_000)[0], 44100, {}),
    ("stereo long", noise(2, LONG, 0.9), 48000, dict(feedback=0.95, rate=0.5, range=2.5, base_freq=500, mix=1.0)),
    ("stereo corners", corners(noise(2, 30_000)), 44100, dict(feedback=0.3, mix=0.5)),
    ("mono long corners", corners(noise(1, LONG)), 96000, dict(rate=4, base_freq=30000)),  # clamped to 20000
]


@pytest.mark.parametrize("name, audio, rate, settings", CASES, ids=[c[0] for c in CASES])
def test_equals_phaser_render(phaser_render, tmp_path, name, audio, rate, settings):
    reference = render_with_tool(phaser_render, tmp_path, audio, rate, **settings)
    for jobs in (1, 3, None):
        assert same_bits(phaser_filter.process(audio, rate, jobs=jobs, **settings), reference), jobs


@pytest.mark.parametrize("subtype, dtype, full_scale", [("PCM_16", np.int16, 2**15), ("PCM_32", np.int32, 2**31)])
def test_integers_at_full_scale_as_the_tool_reads_files(phaser_render, tmp_path, subtype, dtype, full_scale):
    rng = np.random.default_rng(3)
    info = np.iinfo(dtype)
    audio = rng.integers(info.min, info.max, (2, 20_000), dtype=dtype, endpoint=True)
    audio[:, :4] = [[info.min], [info.max]]
    reference = render_with_tool(phaser_render, tmp_path, audio.astype(np.float64) / full_scale, 44100,
                                 subtype=subtype)
    assert same_bits(phaser_filter.process(audio, 44100), reference)


def test_every_layout_gives_the_same_bits():
    stereo = noise(2, LONG)
    expected = phaser_filter.process(stereo, 44100)
    frames_major = np.ascontiguousarray(stereo.T)
    wide = np.zeros((2, 2 * LONG), np.float32)
    wide[:, ::2] = stereo
    layouts = {
        "fortran": np.asfortranarray(stereo),
        "frames-major transposed": frames_major.T,
        "strided": wide[:, ::2],
        "float64": stereo.astype(np.float64),
        "big-endian": stereo.astype(">f4"),
        "list": stereo[:, :100].tolist(),
    }
    for name, audio in layouts.items():
        result = phaser_filter.process(audio, 44100)
        want = expected[:, :100] if name == "list" else expected
        assert same_bits(result, want), name
    mono = phaser_filter.process(stereo[0], 44100)
    assert mono.shape == (LONG,)
    assert same_bits(phaser_filter.process(stereo[0][None, :], 44100), mono[None, :])
    assert same_bits(phaser_filter.process(stereo[0, ::-1].copy(), 44100),
                     phaser_filter.process(stereo[0, ::-1], 44100))
    assert phaser_filter.process(np.zeros((2, 0), np.float32), 44100).shape == (2, 0)


def test_chunks_with_reset_false_equal_one_call():
    audio = corners(noise(2, 3 * LONG, 0.9))
    whole = phaser_filter.process(audio, 44100, feedback=0.9)
    phaser = phaser_filter.Phaser(feedback=0.9)
    cuts = [0, 1, 4097, 10_000, 10_000, LONG, 2 * LONG + 12_345, 3 * LONG]  # one frame, none, long ones
    parts = [phaser(audio[:, a:b], 44100, reset=(a == 0)) for a, b in zip(cuts, cuts[1:])]
    assert same_bits(np.concatenate(parts, axis=1), whole)
    # reset=True starts afresh, whatever came before
    assert same_bits(phaser(audio, 44100), whole)


def test_a_pickled_phaser_carries_on_where_it_stood():
    audio = noise(2, 30_000)
    whole = phaser_filter.process(audio, 44100, rate=0.7)
    phaser = phaser_filter.Phaser(rate=0.7)
    first = phaser(audio[:, :12_345], 44100)
    copy = pickle.loads(pickle.dumps(phaser))
    assert repr(copy) == repr(phaser)
    rest = copy(audio[:, 12_345:], 44100, reset=False)
    assert same_bits(np.concatenate([first, rest], axis=1), whole)
    with pytest.raises(ValueError, match="1 channels, the stream 2"):
        pickle.loads(pickle.dumps(phaser))(audio[0], 44100, reset=False)
    assert pickle.loads(pickle.dumps(phaser_filter.Phaser(mix=0.1))).mix == 0.1  # not started: the settings


def test_a_rate_where_the_sweep_moves_coarsely_is_warned_of_as_phaser_render_warns(phaser_render, tmp_path):
    audio = noise(1, 100)[0]
    with pytest.warns(RuntimeWarning) as warned:
        phaser = phaser_filter.Phaser()
        phaser(audio, 4000)
        phaser(audio, 4000, reset=False)  # the stream goes on: said once
    soundfile.write(tmp_path / "in.wav", audio, 4000, subtype="FLOAT")
    tool = run_tool(phaser_render, str(tmp_path / "in.wav"), str(tmp_path / "out.wav"))
    assert [str(w.message) for w in warned] == [tool.stderr.strip().removeprefix("phaser-render: warning: ")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        phaser_filter.process(audio, 8000)
        with pytest.raises(RuntimeWarning, match="at 7999.5 Hz"):
            phaser_filter.process(audio, 7999.5)


def test_input_that_is_not_a_number_is_warned_of_as_phaser_render_warns(phaser_render, tmp_path):
    audio = corners(noise(2, 10_000))
    audio[1, 6000] = np.nan
    with pytest.warns(RuntimeWarning) as warned:
        phaser_filter.process(audio, 44100)
    soundfile.write(tmp_path / "in.wav", audio.T, 44100, subtype="FLOAT")
    tool = run_tool(phaser_render, str(tmp_path / "in.wav"), str(tmp_path / "out.wav"))
    assert [str(w.message) for w in warned] == [tool.stderr.strip().removeprefix("phaser-render: warning: ")]
    phaser = phaser_filter.Phaser()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        phaser_filter.process(audio[:, :4000], 44100)  # the NaNs lie further on
        with pytest.raises(RuntimeWarning, match="3 input samples were not a number"):
            phaser(audio, 44100)
    with pytest.raises(ValueError, match="failed part way"):  # its result was lost with the warning
        phaser(audio, 44100, reset=False)


def test_a_hook_that_shows_the_warnings_may_use_the_phaser_warned_of():
    # As a logging handler of captured warnings might: the warnings are given outside the
    # phaser's turn, which the hook's calls would otherwise wait for forever.
    phaser = phaser_filter.Phaser()
    seen = []
    audio = noise(1, 100)[0]
    audio[5] = np.nan

    def show(message, *args, **kwargs):
        phaser.mix = 0.5
        seen.append((str(message).split(" ")[1], len(pickle.dumps(phaser)) > 0))

    def render():
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = show
            phaser(audio, 4000)
            phaser._values(audio, 4000, None)

    worker = threading.Thread(target=render, daemon=True)
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive(), "the phaser's own warnings hung it"
    assert seen == [("4000", True), ("input", True)] * 2 and phaser.mix == 0.5


def test_a_stream_keeps_its_rate_and_channels():
    phaser = phaser_filter.Phaser()
    phaser(noise(2, 100), 44100)
    with pytest.raises(ValueError, match="sample_rate 48000.* differs"):
        phaser(noise(2, 100), 48000, reset=False)
    with pytest.raises(ValueError, match="1 channels, the stream 2"):
        phaser(noise(1, 100)[0], 44100, reset=False)
    phaser(noise(1, 100)[0], 48000)  # a new stream may change both


def test_a_setting_changed_mid_stream_is_written_as_the_module_writes_it():
    # The sweep restarts at its bottom; the stage memories carry on.
    # Without feedback the memories are forgotten within a few thousand frames.
    audio = noise(1, 20_000)[0]
    phaser = phaser_filter.Phaser(feedback=0)
    first = phaser(audio[:10_000], 44100)
    phaser.mix = 0.5
    second = phaser(audio[10_000:], 44100, reset=False)
    fresh = phaser_filter.process(audio[10_000:], 44100, feedback=0, mix=0.5)
    assert same_bits(first, phaser_filter.process(audio[:10_000], 44100, feedback=0))
    assert not same_bits(second, fresh)  # the memories did carry on
    assert same_bits(second[5_000:], fresh[5_000:])  # and were forgotten, with the same sweep


@pytest.mark.parametrize("symbol, again", [("mix", 0.8), ("rate", 9.0), ("feedback", 0.800000001)])
def test_a_setting_written_again_mid_stream_leaves_the_sweep_running(symbol, again):
    # The value in force once clamped (the same, beyond the same bound, the same float):
    # as the plug-ins and the page take a control sent again, nothing restarts.
    audio = noise(2, 20_000)
    phaser = phaser_filter.Phaser(rate=4.0)
    first = phaser(audio[:, :10_000], 44100)
    setattr(phaser, symbol, again)
    second = phaser(audio[:, 10_000:], 44100, reset=False)
    whole = phaser_filter.process(audio, 44100, rate=4.0)
    assert same_bits(np.concatenate([first, second], axis=1), whole)


@pytest.mark.parametrize("symbol, given, in_force", [
    ("feedback", 2.0, 1.0), ("feedback", -1.0, 0.0), ("feedback", float("nan"), 0.0), ("rate", 0.0, 0.01),
    ("base_freq", 1e300, 20000.0), ("range", float("-inf"), 0.01), ("mix", 0.25, 0.25), ("rate", 0.1, 0.1),
])
def test_settings_read_back_as_the_module_clamps_them(symbol, given, in_force):
    phaser = phaser_filter.Phaser(**{symbol: given})
    assert getattr(phaser, symbol) == in_force
    phaser = phaser_filter.Phaser()
    setattr(phaser, symbol, given)
    assert getattr(phaser, symbol) == in_force


def test_parameters_come_from_the_module_table():
    assert [p.symbol for p in phaser_filter.PARAMETERS] == ["feedback", "rate", "range", "base_freq", "mix"]
    defaults = phaser_filter.Phaser()
    for p in phaser_filter.PARAMETERS:
        assert getattr(defaults, p.symbol) == p.default and p.lower <= p.default <= p.upper
    assert phaser_filter.PARAMETERS[3].name == "Phaser BaseFreq" and phaser_filter.PARAMETERS[3].unit == "Hz"
    assert phaser_filter.__version__.count(".") >= 1
    assert repr(phaser_filter.Phaser(0.5, 1)) == \
        "phaser_filter.Phaser(feedback=0.5, rate=1.0, range=4.0, base_freq=200.0, mix=0.8)"
    assert phaser_filter.Phaser.__doc__.startswith(repr(phaser_filter.Phaser()).removeprefix("phaser_filter.") + "\n")
    assert phaser_filter.Phaser.rate.__doc__ == "Phaser Rate (Hz), 0.01 to 4.0, default 2.0"
    with pytest.raises(TypeError, match="no setting 'depth'"):
        phaser_filter.Phaser(depth=1)
    with pytest.raises(TypeError, match="two values"):
        phaser_filter.Phaser(0.5, feedback=0.5)
    with pytest.raises(TypeError, match="mix must be a number, not 'loud'"):
        phaser_filter.Phaser(mix="loud")


def test_presets_are_the_lv2_plug_ins_presets(phaser_render):
    bundle = os.path.join(os.path.dirname(os.path.dirname(phaser_render)), "lv2", "phaser-filter.lv2")
    if not os.path.exists(os.path.join(bundle, "presets.ttl")):
        pytest.skip("the LV2 bundle is not built")
    with open(os.path.join(bundle, "presets.ttl")) as ttl:
        turtle = ttl.read()
    lv2 = {}
    for block in turtle.split("\n\n"):
        if "<urn:phaser-filter:mono>" in block:
            label = re.search(r'rdfs:label "([^"]*)"', block).group(1)
            lv2[label] = {k: float(v) for k, v in re.findall(r'lv2:symbol "(\w+)" ;\s*pset:value (\S+)', block)}
    assert {p.name: p.settings for p in phaser_filter.PRESETS} == lv2 and len(lv2) >= 5
    for preset in phaser_filter.PRESETS:
        phaser = phaser_filter.Phaser(**preset.settings)
        assert {symbol: getattr(phaser, symbol) for symbol in preset.settings} == preset.settings, preset.slug


@pytest.mark.parametrize("audio, rate, message", [
    (np.zeros((3, 10), np.float32), 44100, "3 channels; only mono and stereo"),
    (np.zeros((1000, 2), np.float32), 44100, r"shape \(1000, 2\) looks transposed"),
    (np.zeros((2, 2, 2), np.float32), 44100, "1-D .* or 2-D"),
    (np.float32(0.5), 44100, "1-D .* or 2-D"),
    (np.zeros(10, np.int8), 44100, "float32, float64, int16 or int32, not int8"),
    (np.zeros(10, np.complex64), 44100, "not complex64"),
    (np.zeros(10, np.float32), 0, "above 0"),
    (np.zeros(10, np.float32), -44100, "above 0"),
    (np.zeros(10, np.float32), float("nan"), "finite"),
    (np.zeros(10, np.float32), float("inf"), "finite"),
    (np.zeros(10, np.float32), None, "not None"),
    (np.zeros(10, np.float32), "44100", "not '44100'"),
    (np.zeros(10, np.float32), np.array([]), "sample_rate"),
])
def test_bad_calls_say_what_is_wrong(audio, rate, message):
    with pytest.raises(ValueError, match=message):
        phaser_filter.process(audio, rate)


def test_bad_jobs_say_what_is_wrong():
    for jobs in (0, -1, 1.5, "2", True, -10**30):
        with pytest.raises(ValueError, match="jobs must be"):
            phaser_filter.process(np.zeros(10, np.float32), 44100, jobs=jobs)


def test_the_interpreter_runs_on_while_the_phaser_does():
    audio = noise(2, 2_000_000)
    started, iterations = threading.Event(), 0
    worker = threading.Thread(target=lambda: (started.set(), phaser_filter.process(audio, 44100, jobs=1)))
    worker.start()
    started.wait()
    while worker.is_alive():
        iterations += 1
    worker.join()
    # Holding the lock for the whole render would leave this loop a handful of turns at most.
    assert iterations > 1000
