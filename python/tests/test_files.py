"""Files through the package and through phaser-render: the same bytes; nothing left
behind by a failure."""
import os
import subprocess

import numpy as np
import pytest
import soundfile

import phaser_filter
from conftest import noise, run_tool, tool_flags

SETTINGS = dict(feedback=0.9, rate=1.5, base_freq=300)


@pytest.mark.parametrize("subtype, channels, output, written", [
    ("PCM_16", 2, "wav", "PCM_16"), ("PCM_24", 1, "wav", "PCM_24"), ("FLOAT", 2, "wav", "FLOAT"),
    ("DOUBLE", 1, "wav", "DOUBLE"),
    # A type that cannot hold the input's own: the nearest it holds, as phaser-render chooses.
    ("FLOAT", 2, "flac", "PCM_24"), ("DOUBLE", 1, "flac", "PCM_24"), ("PCM_32", 2, "flac", "PCM_24"),
])
def test_same_bytes_as_phaser_render(phaser_render, tmp_path, subtype, channels, output, written):
    source = tmp_path / "in.wav"
    audio = noise(channels, 30_000, 0.99).T
    audio[100:200] *= 3  # beyond full scale in the float files; the output clips in the integer ones
    soundfile.write(source, audio, 44100, subtype=subtype)
    ours, theirs = tmp_path / f"ours.{output}", tmp_path / f"theirs.{output}"
    report = phaser_filter.process_file(source, ours, **SETTINGS)
    run_tool(phaser_render, str(source), str(theirs), *tool_flags(SETTINGS))
    assert ours.read_bytes() == theirs.read_bytes()
    assert report["frames"] == 30_000 and report["peak"] > 1.0
    assert soundfile.info(ours).subtype == written


def test_a_format_asked_for(phaser_render, tmp_path):
    source, ours, theirs = tmp_path / "in.wav", tmp_path / "ours.flac", tmp_path / "theirs.flac"
    soundfile.write(source, noise(2, 10_000).T, 48000, subtype="FLOAT")
    report = phaser_filter.process_file(source, ours, subtype="PCM_24")
    said = subprocess.run([phaser_render, str(source), str(theirs), "--format", "pcm24"], capture_output=True,
                          text=True, check=True).stderr
    assert ours.read_bytes() == theirs.read_bytes()
    assert f"; {report['clipped']} samples clipped" in said and report["clipped"] > 0


@pytest.mark.parametrize("channels", [1, 2])
def test_input_beyond_the_limit_and_nan_counted_as_the_tool_counts_them(phaser_render, tmp_path, channels):
    source = tmp_path / "in.wav"
    audio = noise(channels, 5000, 0.5).T
    audio[10:30] = 1.75  # beyond the input limit
    audio[40:43] = 1.25  # beyond full scale, kept
    audio[50:52] = np.nan
    soundfile.write(source, audio, 44100, subtype="FLOAT")
    report = phaser_filter.process_file(source, tmp_path / "ours.wav")
    said = subprocess.run([phaser_render, str(source), str(tmp_path / "theirs.wav")], capture_output=True,
                          text=True, check=True).stderr
    assert (tmp_path / "ours.wav").read_bytes() == (tmp_path / "theirs.wav").read_bytes()
    assert report["input_clipped"] == 20 * channels and report["input_not_a_number"] == 2 * channels
    assert f"{report['input_clipped']} input samples beyond" in said
    assert f"{report['input_not_a_number']} input samples were not a number" in said


def test_failures_leave_nothing_behind(tmp_path):
    source = tmp_path / "in.wav"
    soundfile.write(source, noise(2, 1000).T, 44100)
    existing = tmp_path / "kept.wav"
    existing.write_bytes(b"as it was")
    (tmp_path / "link.wav").symlink_to(source)
    opened = open(source, "rb")
    bad = [
        (dict(input=source, output=source), ValueError, "the input and the output are the same file"),
        (dict(input=opened, output=source), ValueError, "the input and the output are the same file"),
        (dict(input=source, output=tmp_path / "link.wav"), ValueError, "the input and the output are the same file"),
        (dict(input=tmp_path / "missing.wav", output=existing), RuntimeError, "missing.wav"),
        (dict(input=source, output=tmp_path / "out.xyz"), ValueError, "extension"),
        (dict(input=source, output=existing, subtype="PCM_8"), ValueError, "subtype must be one of"),
        (dict(input=source, output=tmp_path / "out.flac", subtype="DOUBLE"), ValueError,
         "FLAC files hold PCM_16 or PCM_24 samples, not DOUBLE"),
        (dict(input=source, output=tmp_path / "out.ogg"), ValueError, "OGG files hold none of PCM_16, "),
        (dict(input=source, output=tmp_path / "no" / "such" / "folder.wav"), OSError, "folder"),
    ]
    for kwargs, error, message in bad:
        with pytest.raises(error, match=message):
            phaser_filter.process_file(**kwargs)
    opened.close()
    four_channels = tmp_path / "four.wav"
    soundfile.write(four_channels, np.zeros((10, 4)), 44100)
    with pytest.raises(ValueError, match="'.*four.wav' has 4 channels; only mono and stereo are supported"):
        phaser_filter.process_file(four_channels, existing)
    with open(four_channels, "rb") as opened, pytest.raises(ValueError, match="'.*four.wav' has 4 channels"):
        phaser_filter.process_file(opened, existing)  # a file object, named by its file
    assert existing.read_bytes() == b"as it was"
    assert soundfile.read(source)[0].shape == (1000, 2)
    assert sorted(os.listdir(tmp_path)) == ["four.wav", "in.wav", "kept.wav", "link.wav"]
