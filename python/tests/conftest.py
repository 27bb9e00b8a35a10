"""What the package's tests share: phaser-render, built beside them, as the reference for
every bit, and small signals that reach the corners (beyond full scale, NaN)."""
import os
import subprocess

import numpy as np
import pytest
import soundfile

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def phaser_render():
    path = os.environ.get("PHASER_RENDER", os.path.join(HERE, "..", "..", "build", "release", "bin", "phaser-render"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"phaser-render not found at {path}: build it, or set PHASER_RENDER")
    return path


def tool_flags(settings):
    return [arg for key, value in settings.items() for arg in (f"--{key.replace('_', '-')}", repr(float(value)))]


def run_tool(tool, *args):
    done = subprocess.run([tool, "-q", *args], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def render_with_tool(tool, folder, audio, sample_rate, subtype="FLOAT", jobs=1, **settings):
    """`audio` ((channels, frames), or 1-D) written as a WAV file of `subtype` and rendered by
    phaser-render into float samples: the reference, shaped as given."""
    source, result = os.path.join(folder, "in.wav"), os.path.join(folder, "out.wav")
    frames_major = audio.T if audio.ndim == 2 else audio
    soundfile.write(source, frames_major, sample_rate, subtype=subtype)
    run_tool(tool, source, result, "--format", "float", "--jobs", str(jobs), *tool_flags(settings))
    out, _ = soundfile.read(result, dtype="float32", always_2d=True)
    return out.T.copy() if audio.ndim == 2 else out[:, 0].copy()


def noise(channels, frames, scale=0.5, seed=7):
    """Uniform noise in (-scale, scale), float32, (channels, frames)."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(-scale, scale, (channels, frames))).astype(np.float32)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))
